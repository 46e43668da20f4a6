/*
 * Holds the prompt defaults: an icon chosen from the button set, and a save-file answer that
 * counts as cancelled.
 */
#include "gui/prompt/prompt.h"

namespace quilvorn::gui {

PromptIcon DefaultIconFor(PromptButtons buttons) {
    switch (buttons) {
    case PromptButtons::YesNo:
    case PromptButtons::YesNoCancel:
        return PromptIcon::Question;
    case PromptButtons::Ok:
    case PromptButtons::OkCancel:
        break;
    }
    return PromptIcon::Warning;
}

QString Prompt::askSaveFile(const SaveFileRequest&) {
    return {};
}

} // namespace quilvorn::gui
