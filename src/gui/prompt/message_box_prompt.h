#pragma once

#include "gui/prompt/prompt.h"

namespace quilvorn::gui {

// The real boxes: a modal QMessageBox over the request's owner; a QFileDialog for files.
class MessageBoxPrompt : public Prompt {
public:
    PromptAnswer ask(const PromptRequest& request) override;
    QString askSaveFile(const SaveFileRequest& request) override;
};

} // namespace quilvorn::gui
