#pragma once

namespace quilvorn::gui {
class MainWindow;
}

namespace quilvorn::screenshot {

// Prints what a user sees of the window's first start, one line each on standard output: the
// Diagnose page's pattern list ("pattern: RANDOM", "pattern: 0x00", ...) and the log
// ("log: info: Quilvorn started.", "log: error: ...").
void PrintFirstStartState(const gui::MainWindow& window);

} // namespace quilvorn::screenshot
