/*
 * Shows an OK-only message through the nearest enclosing main window, or through a plain message
 * box of its own when from is null or has no main window above it.
 */
#include "gui/app/framework_message.h"

#include "gui/app_profile.h"
#include "gui/main_window.h"
#include "gui/prompt/message_box_prompt.h"

namespace quilvorn::gui {

void FrameworkMessage(QWidget* from, const QString& text) {
    for (QWidget* w = from; w != nullptr; w = w->parentWidget()) {
        if (auto* main = qobject_cast<MainWindow*>(w)) {
            main->FrameworkBox(text);
            return;
        }
    }
    PromptRequest request;
    request.caption = ProgramBaseName();
    request.text = text;
    request.icon = DefaultIconFor(PromptButtons::Ok);
    MessageBoxPrompt().ask(request);
}

} // namespace quilvorn::gui
