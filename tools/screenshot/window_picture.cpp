/*
 * Grabs the window's current look and writes it as a PNG, reporting the outcome on the console and
 * to the caller.
 */
#include "window_picture.h"

#include "gui/main_window.h"

#include <QDir>
#include <cstdio>

namespace quilvorn::screenshot {

bool SaveWindowPicture(gui::MainWindow& window, const QString& directory, const QString& name) {
    return SavePicture(window.grab(), directory, name);
}

bool SavePicture(const QPixmap& picture, const QString& directory, const QString& name) {
    const QString path = QDir(directory).filePath(name);
    // The format is explicit, so the name's extension does not choose it; a missing directory is
    // not created and makes the save fail.
    if (!picture.save(path, "PNG")) {
        std::fprintf(stderr, "quilvorn-screenshot: cannot write %s\n", qPrintable(path));
        return false;
    }
    std::printf("wrote %s\n", qPrintable(path));
    return true;
}

} // namespace quilvorn::screenshot
