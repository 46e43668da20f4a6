#include "gui/pages/diagnose/framework_message.h"

#include "gui/app_profile.h"
#include "gui/main_window.h"
#include "gui/prompt/message_box_prompt.h"

namespace quilvorn::gui {

void FrameworkMessage(const QString& text) {
    if (MainWindow* main = GetMainDialog()) {
        main->FrameworkBox(text);
        return;
    }
    PromptRequest request;
    request.caption = ProgramBaseName();
    request.text = text;
    request.icon = DefaultIconFor(PromptButtons::Ok);
    MessageBoxPrompt().ask(request);
}

} // namespace quilvorn::gui
