#pragma once

// Helpers for the widget tests: a prompt that answers boxes by script and records them, and a
// recorder of the messages the pages receive.

#include "gui/messages.h"
#include "gui/prompt/prompt.h"

#include <QEvent>
#include <QObject>
#include <deque>
#include <utility>
#include <vector>

namespace quilvorn::testing {

// Answers each box with the next scripted answer, or with its first button (Ok or Yes) when
// the script has run out, and keeps every request.
class ScriptedPrompt : public gui::Prompt {
public:
    gui::PromptAnswer ask(const gui::PromptRequest& request) override {
        requests.push_back(request);
        if (!answers.empty()) {
            gui::PromptAnswer answer = answers.front();
            answers.pop_front();
            return answer;
        }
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

// Records WM_DRIVE_CHANGED and WM_PAGE_SHOWN as they are delivered to the watched pages, as
// (page index, event type) in delivery order. Lets the events through.
class PageEventRecorder : public QObject {
public:
    using Record = std::pair<int, QEvent::Type>;

    void watch(QObject* page, int index) {
        m_pages.emplace_back(page, index);
        page->installEventFilter(this);
    }

    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == gui::WM_DRIVE_CHANGED || event->type() == gui::WM_PAGE_SHOWN) {
            for (const auto& [page, index] : m_pages) {
                if (page == watched) {
                    records.emplace_back(index, event->type());
                }
            }
        }
        return false;
    }

    std::vector<Record> records;

private:
    std::vector<std::pair<QObject*, int>> m_pages;
};

} // namespace quilvorn::testing
