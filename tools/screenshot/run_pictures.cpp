/*
 * Follows a test by polling it from a timer on the window's event loop. Each tick checks the
 * phases in order (starting, running, box open, ended) and returns early while one of them holds,
 * so the code below the last check runs once. PictureRun itself returns as soon as the timer is
 * started; what the ticks must remember lives in a shared state.
 */
#include "run_pictures.h"

#include "gui/main_window.h"
#include "gui/widgets/event_log.h"
#include "window_picture.h"

#include <QApplication>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <memory>

namespace quilvorn::screenshot {

namespace {

constexpr int kPollMs = 20;
constexpr int kGiveUpMs = 10 * 60 * 1000;

// Why a run did not start, as the log says it.
void ReportNoStart(gui::MainWindow& window, const QString& what) {
    const gui::EventLog& log = *window.eventLog();
    const int rows = log.topLevelItemCount();
    std::fprintf(stderr, "quilvorn-screenshot: %s did not start on %s:\n", qPrintable(what),
                 qPrintable(window.GetSelectedDrive()));
    // With 10 rows this prints rows 6 to 9; with 2 rows the start is clamped to 0 and both are
    // printed.
    for (int row = std::max(0, rows - 4); row < rows; ++row) {
        std::fprintf(stderr, "  %s\n", qPrintable(log.topLevelItem(row)->text(1)));
    }
}

} // namespace

void PictureRun(gui::MainWindow& window, const QString& directory, RunPictures run,
                const std::function<void(int status)>& done) {
    struct State {
        bool started = false;
        bool runningTaken = false;
        bool gaveUp = false;
        int waitedMs = 0;
        int status = 0;
    };
    // The lambda's own copies are const and connect copies the lambda, so the ticks change their
    // state through this shared pointer.
    auto state = std::make_shared<State>();
    auto* timer = new QTimer(&window);
    timer->setInterval(kPollMs);
    const auto tick = [=, &window] {
        // Counts ticks, not clock time, and ticks spent starting count too: the limit is reached
        // after 600000 / 20 = 30000 of them.
        state->waitedMs += kPollMs;
        if (run.starting && run.starting()) {
            return;
        }
        if (run.running()) {
            state->started = true;
            if (!state->runningTaken && run.halfway && run.halfway()) {
                state->runningTaken = true;
                state->status |= SaveWindowPicture(window, directory, run.runningName) ? 0 : 1;
            }
            if (state->waitedMs >= kGiveUpMs && !state->gaveUp) {
                // Polling goes on after giving up, until running() turns false; the flag keeps
                // giveUp from being called again on each tick.
                state->gaveUp = true;
                run.giveUp();
            }
            return;
        }
        // A box over the window waits for its answer first.
        const QWidget* modal = QApplication::activeModalWidget();
        if (modal != nullptr && modal != &window) {
            return;
        }
        timer->stop();
        // Deleting the timer directly would destroy this lambda while it is still executing.
        timer->deleteLater();
        if (!state->started) {
            ReportNoStart(window, run.what);
            done(1);
            return;
        }
        if (run.halfway && !state->runningTaken) {
            std::fprintf(stderr, "quilvorn-screenshot: %s ended before it could be pictured\n",
                         qPrintable(run.what));
            state->status = 1;
        }
        state->status |= SaveWindowPicture(window, directory, run.finishedName) ? 0 : 1;
        done(state->status);
    };
    QObject::connect(timer, &QTimer::timeout, &window, tick);
    timer->start();
}

} // namespace quilvorn::screenshot
