#pragma once

#include <QString>
#include <functional>

namespace quilvorn::gui {
class MainWindow;
}

namespace quilvorn::screenshot {

// Takes the Speed page's pictures for the documentation: the page idle (speed-idle.png), a
// test of the selected drive under way in its full range test (speed-running.png) and the page
// after it has finished (speed-finished.png), as PNG files in directory. A medium with a
// mounted file system is tested in file mode (its file systems are unmounted for the full
// range test and mounted again), any other in direct mode. The window's prompt must answer
// the boxes by itself (testing::FirstButtonPrompt). done receives 0, or 1 when a picture could
// not be written or the test did not run.
void TakeSpeedScreenshots(gui::MainWindow& window, const QString& directory,
                          const std::function<void(int status)>& done);

} // namespace quilvorn::screenshot
