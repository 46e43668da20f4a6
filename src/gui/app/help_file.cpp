/*
 * Finds data files shipped with the program by trying fixed places relative to the executable.
 */
#include "gui/app/help_file.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

namespace quilvorn::gui {

QString ProgramDataPath(const QString& name) {
    const QDir programDir(QCoreApplication::applicationDirPath());
    const QStringList candidates = {
        programDir.filePath(name),
        QDir::cleanPath(
            programDir.filePath(QStringLiteral(QUILVORN_DATA_DIR_FROM_PROGRAM "/") + name)),
    };
    // The order decides: a copy beside the program wins over the installed one. A directory of
    // that name does not count as found.
    for (const QString& candidate : candidates) {
        if (QFileInfo(candidate).isFile()) {
            return candidate;
        }
    }
    return candidates.front();
}

QString HelpFilePath() {
    return ProgramDataPath(QStringLiteral("quilvorn-help.html"));
}

QString DefaultPatternFilePath() {
    return ProgramDataPath(QStringLiteral("PATTERNS.TXT"));
}

} // namespace quilvorn::gui
