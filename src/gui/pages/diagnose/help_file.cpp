/*
 * Looks for the help page in two places relative to the running program and takes the first that
 * is a file.
 */
#include "gui/pages/diagnose/help_file.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

namespace quilvorn::gui {

QString HelpFilePath() {
    const QString name = QStringLiteral("quilvorn-help.html");
    const QDir programDir(QCoreApplication::applicationDirPath());
    const QStringList candidates = {
        programDir.filePath(name),
        QDir::cleanPath(
            programDir.filePath(QStringLiteral(QUILVORN_HELP_DIR_FROM_PROGRAM "/") + name)),
    };
    for (const QString& candidate : candidates) {
        if (QFileInfo(candidate).isFile()) {
            return candidate;
        }
    }
    // The result is never empty, but the file may not exist, so a caller has to check before
    // relying on it.
    return candidates.front();
}

} // namespace quilvorn::gui
