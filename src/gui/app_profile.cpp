/*
 * Keeps small settings in an INI file named after the program, opening a new QSettings on each
 * call so that the functions share no state. Integer reads fall back to an older store while
 * writes go to the INI file alone, so a value once written hides the older one.
 */
#include "gui/app_profile.h"

#include "storage/geometry.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QSettings>

namespace quilvorn::gui {

namespace {

QString Key(const QString& section, const QString& entry) {
    return section + '/' + entry;
}

QString ProfilePath() {
    const auto folder = storage::GetAppDirectory();
    // No separator is added here, so the folder's text has to end in one.
    return QString::fromStdString(folder.string()) + ProgramBaseName() + QStringLiteral(".conf");
}

} // namespace

QString ProgramBaseName() {
    QString name = QFileInfo(QCoreApplication::applicationFilePath()).completeBaseName();
    // Only the last suffix is dropped: "a.b.c" gives "a.b".
    return name.isEmpty() ? QCoreApplication::applicationName() : name;
}

int GetProfileInt(const QString& section, const QString& entry, int defaultValue) {
    QSettings settings(ProfilePath(), QSettings::IniFormat);
    QVariant stored = settings.value(Key(section, entry));
    if (!stored.isValid()) {
        stored =
            QSettings(QStringLiteral("Quilvorn"), ProgramBaseName()).value(Key(section, entry));
    }
    bool ok = false;
    const int value = stored.toInt(&ok);
    // Text that is no integer gives the default, and so does an entry absent from both stores,
    // because an invalid QVariant fails toInt.
    return ok ? value : defaultValue;
}

void WriteProfileInt(const QString& section, const QString& entry, int value) {
    QSettings settings(ProfilePath(), QSettings::IniFormat);
    settings.setValue(Key(section, entry), value);
}

QString GetProfileString(const QString& section, const QString& entry) {
    return QSettings(ProfilePath(), QSettings::IniFormat).value(Key(section, entry)).toString();
}

void WriteProfileString(const QString& section, const QString& entry, const QString& value) {
    QSettings settings(ProfilePath(), QSettings::IniFormat);
    if (value.isEmpty()) {
        settings.remove(Key(section, entry));
    } else {
        settings.setValue(Key(section, entry), value);
    }
}

} // namespace quilvorn::gui
