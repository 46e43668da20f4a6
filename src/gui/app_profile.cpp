#include "gui/app_profile.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QSettings>

namespace quilvorn::gui {

namespace {

QString Key(const QString& section, const QString& entry) {
    return section + '/' + entry;
}

} // namespace

QString ProgramBaseName() {
    QString name = QFileInfo(QCoreApplication::applicationFilePath()).completeBaseName();
    return name.isEmpty() ? QCoreApplication::applicationName() : name;
}

int GetProfileInt(const QString& section, const QString& entry, int defaultValue) {
    QSettings settings(QStringLiteral("Quilvorn"), ProgramBaseName());
    bool ok = false;
    int value = settings.value(Key(section, entry)).toInt(&ok);
    return ok ? value : defaultValue;
}

void WriteProfileInt(const QString& section, const QString& entry, int value) {
    QSettings settings(QStringLiteral("Quilvorn"), ProgramBaseName());
    settings.setValue(Key(section, entry), value);
}

} // namespace quilvorn::gui
