#include "gui/pages/diagnose_page.h"

namespace quilvorn::gui {

DiagnosePage::DiagnosePage(MainWindow& mainWindow, QWidget* parent)
    : PageBase(mainWindow, parent) {}

} // namespace quilvorn::gui
