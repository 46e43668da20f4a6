#pragma once

// Prompts that answer the window's boxes without a user.

#include "gui/prompt/prompt.h"

#include <QString>
#include <deque>
#include <vector>

namespace quilvorn::testing {

// Answers every box with its first button: Yes, or Ok.
class FirstButtonPrompt : public gui::Prompt {
public:
    gui::PromptAnswer ask(const gui::PromptRequest& request) override {
        switch (request.buttons) {
        case gui::PromptButtons::YesNo:
        case gui::PromptButtons::YesNoCancel:
            return gui::PromptAnswer::Yes;
        case gui::PromptButtons::Ok:
        case gui::PromptButtons::OkCancel:
            break;
        }
        return gui::PromptAnswer::Ok;
    }
};

// Answers each box with the next scripted answer, or with its first button when the script
// has run out, and keeps every request.
class ScriptedPrompt : public FirstButtonPrompt {
public:
    gui::PromptAnswer ask(const gui::PromptRequest& request) override {
        requests.push_back(request);
        if (answers.empty()) {
            return FirstButtonPrompt::ask(request);
        }
        const gui::PromptAnswer answer = answers.front();
        answers.pop_front();
        return answer;
    }

    // Answers each save-file dialog with the next scripted file name, or cancels.
    QString askSaveFile(const gui::SaveFileRequest& request) override {
        saveRequests.push_back(request);
        if (saveFiles.empty()) {
            return {};
        }
        QString file = saveFiles.front();
        saveFiles.pop_front();
        return file;
    }

    std::vector<gui::PromptRequest> requests;
    std::deque<gui::PromptAnswer> answers;
    std::vector<gui::SaveFileRequest> saveRequests;
    std::deque<QString> saveFiles;
};

} // namespace quilvorn::testing
