#pragma once

#include <QString>

namespace quilvorn::gui {

// The application profile: integer values by section and entry, kept in <base name>.conf in the
// program's configuration folder beside OPTIONS.INI (storage::GetAppDirectory), so that the
// program has one folder. A value not found there is read from where earlier versions kept it
// (QSettings' folder of the organisation "Quilvorn"). Only the progress window uses it.
int GetProfileInt(const QString& section, const QString& entry, int defaultValue);
void WriteProfileInt(const QString& section, const QString& entry, int value);
// Text values in the same file; an empty value removes the entry.
QString GetProfileString(const QString& section, const QString& entry);
void WriteProfileString(const QString& section, const QString& entry, const QString& value);

// The base name of the program file: the caption of the framework's message boxes and the
// application name of the profile.
QString ProgramBaseName();

} // namespace quilvorn::gui
