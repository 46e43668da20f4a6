#pragma once

// Helpers for the widget tests: a prompt that answers boxes by script and records them, and a
// recorder of the messages the pages receive.

#include "gui/messages.h"
#include "support/prompt/scripted_prompt.h"

#include <QEvent>
#include <QObject>
#include <utility>
#include <vector>

namespace quilvorn::testing {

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
