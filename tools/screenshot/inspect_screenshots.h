#pragma once

#include <QString>

namespace quilvorn::gui {
class MainWindow;
}

namespace quilvorn::screenshot {

// Takes the Inspect page's pictures for the documentation, on the drive selected in window:
// the page as it first reads its window (inspect-read.png), then with the ASCII column shown
// and a few bytes typed over (inspect-edited.png, the edited bytes in their colour), as PNG
// files in directory. Nothing is written to the drive. Returns 0, or 1 when the window could
// not be read or a picture not written.
int TakeInspectScreenshots(gui::MainWindow& window, const QString& directory);

} // namespace quilvorn::screenshot
