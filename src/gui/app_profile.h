#pragma once

#include <QString>

namespace quilvorn::gui {

// The application profile: integer values by section and entry, kept with QSettings under the
// organisation "Quilvorn" and the program's base name. Only the progress window uses it.
int GetProfileInt(const QString& section, const QString& entry, int defaultValue);
void WriteProfileInt(const QString& section, const QString& entry, int value);

// The base name of the program file: the caption of the framework's message boxes and the
// application name of the profile.
QString ProgramBaseName();

} // namespace quilvorn::gui
