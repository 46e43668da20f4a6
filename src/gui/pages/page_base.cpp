#include "gui/pages/page_base.h"

#include "gui/dialog_units.h"
#include "gui/messages.h"

namespace quilvorn::gui {

PageBase::PageBase(MainWindow& mainWindow, QWidget* parent)
    : QWidget(parent), m_mainWindow(mainWindow) {}

QSize PageBase::sizeHint() const {
    return DialogUnits(font()).size(321, 229);
}

bool PageBase::event(QEvent* event) {
    if (event->type() == WM_DRIVE_CHANGED) {
        onDriveChanged();
        return true;
    }
    if (event->type() == WM_PAGE_SHOWN) {
        onPageShown();
        return true;
    }
    return QWidget::event(event);
}

} // namespace quilvorn::gui
