#include "gui/pages/speed_page.h"

namespace quilvorn::gui {

SpeedPage::SpeedPage(MainWindow& mainWindow, QWidget* parent) : PageBase(mainWindow, parent) {}

} // namespace quilvorn::gui
