#pragma once

// Helpers for the widget tests: a prompt that answers boxes by script and records them, a
// recorder of the messages the pages receive, a fixture card reader, and answering dialogs.

#include "gui/messages.h"
#include "gui/widgets/event_log.h"
#include "support/prompt/scripted_prompt.h"
#include "support/sysfs_tree.h"

#include <QApplication>
#include <QEvent>
#include <QObject>
#include <QStringList>
#include <QTest>
#include <QTimer>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

// QtTest's form of QUILVORN_SKIP_UNLESS: skips the test function when its fixture could not be
// made, with the reason.
#define QUILVORN_QSKIP_UNLESS(fixture, why)                                                        \
    do {                                                                                           \
        if (!(fixture)) {                                                                          \
            QSKIP((why).c_str());                                                                  \
        }                                                                                          \
    } while (0)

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

// The texts of the event log's lines, oldest first.
inline QStringList LogLines(const gui::EventLog& events) {
    QStringList lines;
    for (int i = 0; i < events.topLevelItemCount(); ++i) {
        lines << events.topLevelItem(i)->text(1);
    }
    return lines;
}

// One removable USB reader whose node is devNodeTarget (a loop device), sized sizeBytes.
inline FakeBlockDevice ReaderWith(const std::string& node, std::uint64_t sizeBytes) {
    FakeBlockDevice reader{"sdb", "usb", true, sizeBytes / 512, "Generic", "SD/MMC Reader", {}, {}};
    reader.devNodeTarget = node;
    return reader;
}

// Handles the window's events until the Diagnose page's drive information has arrived (it is
// gathered off the window thread); false when it did not within timeoutMs.
template <class DiagnosePage>
bool WaitForDriveInfo(const DiagnosePage& page, int timeoutMs = 20000) {
    QCoreApplication::processEvents(); // the pages hear of the chosen drive
    return QTest::qWaitFor([&] { return !page.driveInfoPending(); }, timeoutMs);
}

// Runs action on the next modal dialog of type Dialog once it is shown (polling every 10 ms,
// for at most timeoutMs).
template <class Dialog>
void OnNextModal(std::function<void(Dialog&)> action, int timeoutMs = 60000) {
    auto* timer = new QTimer(qApp);
    auto waited = std::make_shared<int>(0);
    timer->setInterval(10);
    QObject::connect(timer, &QTimer::timeout, timer, [timer, action, waited, timeoutMs] {
        *waited += 10;
        auto* dialog = qobject_cast<Dialog*>(QApplication::activeModalWidget());
        if (dialog == nullptr || !dialog->isVisible()) {
            if (*waited > timeoutMs) {
                timer->deleteLater();
                timer->stop();
            }
            return;
        }
        timer->stop();
        timer->deleteLater();
        action(*dialog);
    });
    timer->start();
}

} // namespace quilvorn::testing
