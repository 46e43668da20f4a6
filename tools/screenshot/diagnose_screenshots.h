#pragma once

#include <QString>
#include <functional>

namespace quilvorn::gui {
class MainWindow;
}

namespace quilvorn::screenshot {

// Takes the Diagnose page's pictures for the documentation: the page idle
// (diagnose-idle.png), a full test on the selected drive under way (diagnose-running.png) and
// the page after it has finished (diagnose-finished.png), as PNG files in directory. The
// window's prompt must answer the boxes by itself (testing::FirstButtonPrompt). done receives
// 0, or 1 when a picture could not be written or the test did not run.
void TakeDiagnoseScreenshots(gui::MainWindow& window, const QString& directory,
                             const std::function<void(int status)>& done);

} // namespace quilvorn::screenshot
