/*
 * Turns the posted drive and page events into virtual hooks, and asks the stop question with a
 * throwaway QObject whose destruction closes the prompt.
 */
#include "gui/pages/page_base.h"

#include "engines/diag/diag_texts.h"
#include "gui/dialog_units.h"
#include "gui/main_window.h"
#include "gui/messages.h"

namespace quilvorn::gui {

PageBase::PageBase(MainWindow& mainWindow, QWidget* parent)
    : QWidget(parent), m_mainWindow(mainWindow) {}

QSize PageBase::sizeHint() const {
    return DialogUnits(font()).size(321, 229);
}

bool PageBase::askToStopOperation() {
    m_stopQuestion = std::make_unique<QObject>();
    PromptRequest request;
    request.owner = this;
    request.caption = QStringLiteral("Stop operation");
    request.text = QString::fromLatin1(engines::diag_text::kStopQuestion);
    request.icon = PromptIcon::Question;
    request.buttons = PromptButtons::YesNo;
    // ask() returns once the question is answered or closed; closeStopQuestion(), called
    // meanwhile, destroys this object, and the prompt then counts as No.
    request.closeWhenGone = m_stopQuestion.get();
    const bool yes = m_mainWindow.prompt().ask(request) == PromptAnswer::Yes;
    m_stopQuestion.reset();
    return yes;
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
    // Other events must reach QWidget, or painting and layout stop working.
    return QWidget::event(event);
}

} // namespace quilvorn::gui
