#pragma once

// Helpers for the Speed page's widget tests: the main window on a fixture drive list with a
// scripted prompt, the Speed page shown, its log and boxes, and waiting for a test to end.

#include "engines/speed_test_media.h"
#include "gui/busy_flag.h"
#include "gui/main_window.h"
#include "gui/pages/speed_page.h"
#include "gui/widgets/event_log.h"
#include "gui/widgets/tab_control.h"
#include "gui_test_support.h"

#include <QCoreApplication>
#include <QStringList>
#include <QTest>
#include <memory>

namespace quilvorn::testing {

// The main window on roots with every box answered by script; the Speed page is shown.
struct SpeedHarness {
    explicit SpeedHarness(const storage::SystemRoots& roots)
        : window(std::make_unique<gui::MainWindow>(roots, &prompt)),
          page(static_cast<gui::CCardSpeedDlg*>(window->GetPage(1))) {
        window->show();
        window->tabControl()->setCurrentIndex(1);
        QCoreApplication::processEvents(); // the pages' first messages
        // The medium's size, asked off the window thread.
        QVERIFY(QTest::qWaitFor([this] { return !page->capacityPending(); }, 20000));
    }
    ~SpeedHarness() {
        window.reset();
        gui::g_bBusy = 0;
        engines::g_bStopSpeed = 0;
    }
    SpeedHarness(const SpeedHarness&) = delete;
    SpeedHarness& operator=(const SpeedHarness&) = delete;

    QStringList log() const { return LogLines(*window->eventLog()); }
    // The log lines after the first `from` of them.
    QStringList logAfter(int from) const { return log().mid(from); }
    QStringList boxTexts() const {
        QStringList texts;
        for (const auto& request : prompt.requests) {
            texts << request.text;
        }
        return texts;
    }
    // Waits until the page's worker has ended and the page is idle again.
    bool waitIdle(int timeoutMs = 120000) const {
        return QTest::qWaitFor([this] { return !page->isStarting() && !page->isRunning(); },
                               timeoutMs);
    }
    // Waits until the start's steps off the window thread are over: the test runs, or the
    // start gave up.
    bool waitStarted(int timeoutMs = 20000) const {
        return QTest::qWaitFor([this] { return !page->isStarting(); }, timeoutMs);
    }

    ScriptedPrompt prompt;
    std::unique_ptr<gui::MainWindow> window;
    gui::CCardSpeedDlg* page;
};

} // namespace quilvorn::testing
