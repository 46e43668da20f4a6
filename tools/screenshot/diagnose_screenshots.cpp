#include "diagnose_screenshots.h"

#include "engines/diag/diag_job.h"
#include "gui/main_window.h"
#include "gui/pages/diagnose/range_spin_edit.h"
#include "gui/pages/diagnose_page.h"
#include "gui/widgets/picture_button.h"

#include <QDir>
#include <QLabel>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <memory>

namespace quilvorn::screenshot {

using gui::CCardDiagDialog;
using gui::MainWindow;

namespace {

constexpr int kPollMs = 20;
constexpr int kGiveUpMs = 10 * 60 * 1000;

bool Save(MainWindow& window, const QString& directory, const QString& name) {
    const QString path = QDir(directory).filePath(name);
    if (!window.grab().save(path, "PNG")) {
        std::fprintf(stderr, "quilvorn-screenshot: cannot write %s\n", qPrintable(path));
        return false;
    }
    std::printf("wrote %s\n", qPrintable(path));
    return true;
}

// The percentage of "Total Progress: N%", or -1 before the first one is shown.
int ShownTotal(const CCardDiagDialog& page) {
    const QString text = page.totalProgressText()->text();
    const int colon = text.indexOf(QLatin1Char(':'));
    bool ok = false;
    const int value = text.mid(colon + 1).remove(QLatin1Char('%')).trimmed().toInt(&ok);
    return colon >= 0 && ok ? value : -1;
}

} // namespace

void TakeDiagnoseScreenshots(MainWindow& window, const QString& directory,
                             const std::function<void(int status)>& done) {
    auto* page = static_cast<CCardDiagDialog*>(window.GetPage(0));
    int status = Save(window, directory, QStringLiteral("diagnose-idle.png")) ? 0 : 1;
    // Three cycles: long enough to be caught half-way on a fast medium.
    page->cycleEdit()->setValue(3);
    page->startButton()->click(); // returns while the start waits for the size probe

    struct State {
        bool started = false;
        bool runningTaken = false;
        int waitedMs = 0;
    };
    auto state = std::make_shared<State>();
    auto* timer = new QTimer(&window);
    timer->setInterval(kPollMs);
    QObject::connect(timer, &QTimer::timeout, &window, [=, &window]() mutable {
        state->waitedMs += kPollMs;
        if (page->isStarting()) {
            return;
        }
        if (!state->started && !page->isRunning()) {
            timer->stop();
            timer->deleteLater();
            // The log says why.
            const gui::EventLog& log = *window.eventLog();
            const int rows = log.topLevelItemCount();
            std::fprintf(stderr, "quilvorn-screenshot: the test did not start on %s:\n",
                         qPrintable(window.GetSelectedDrive()));
            for (int row = std::max(0, rows - 4); row < rows; ++row) {
                std::fprintf(stderr, "  %s\n", qPrintable(log.topLevelItem(row)->text(1)));
            }
            done(1);
            return;
        }
        state->started = true;
        if (page->isRunning()) {
            const int shown = ShownTotal(*page);
            const bool transferring = !page->actionText()->text().endsWith(QLatin1String("Idling"));
            if (!state->runningTaken && transferring && shown >= 30 && shown <= 70) {
                state->runningTaken = true;
                status |= Save(window, directory, QStringLiteral("diagnose-running.png")) ? 0 : 1;
            }
            if (state->waitedMs < kGiveUpMs) {
                return;
            }
            engines::g_bStopTest.store(1); // give up: let the run end
            return;
        }
        timer->stop();
        timer->deleteLater();
        if (!state->runningTaken) {
            std::fprintf(stderr,
                         "quilvorn-screenshot: the test ended before it could be pictured\n");
            status = 1;
        }
        status |= Save(window, directory, QStringLiteral("diagnose-finished.png")) ? 0 : 1;
        done(status);
    });
    timer->start();
}

} // namespace quilvorn::screenshot
