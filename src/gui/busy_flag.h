#pragma once

namespace quilvorn::gui {

// 1 while a diagnosis or speed job runs. Written only through MainWindow::SetBusy and read only
// on the user-interface thread, so it needs no lock.
extern int g_bBusy;

} // namespace quilvorn::gui
