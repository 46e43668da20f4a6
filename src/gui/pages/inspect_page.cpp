#include "gui/pages/inspect_page.h"

namespace quilvorn::gui {

InspectPage::InspectPage(MainWindow& mainWindow, QWidget* parent) : PageBase(mainWindow, parent) {}

} // namespace quilvorn::gui
