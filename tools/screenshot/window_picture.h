#pragma once

#include <QPixmap>
#include <QString>

namespace quilvorn::gui {
class MainWindow;
}

namespace quilvorn::screenshot {

// Saves the window as the PNG file name in directory and says so on stdout; false (said on
// stderr) when the file cannot be written.
bool SaveWindowPicture(gui::MainWindow& window, const QString& directory, const QString& name);
// The same for a picture made otherwise.
bool SavePicture(const QPixmap& picture, const QString& directory, const QString& name);

} // namespace quilvorn::screenshot
