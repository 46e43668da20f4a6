#include "speed_screenshots.h"

#include "gui/main_window.h"
#include "gui/pages/speed_page.h"
#include "gui/widgets/chart_windows.h"
#include "gui/widgets/picture_button.h"
#include "gui/widgets/tab_control.h"
#include "storage/mounts.h"
#include "window_picture.h"

#include <QCheckBox>
#include <QCoreApplication>
#include <QTimer>
#include <cstdio>
#include <memory>

namespace quilvorn::screenshot {

using gui::CCardSpeedDlg;
using gui::MainWindow;

namespace {

constexpr int kPollMs = 20;
constexpr int kGiveUpMs = 10 * 60 * 1000;

// The share of the medium's positions the range chart shows as measured.
double ShownRangeShare(const CCardSpeedDlg& page) {
    const auto points = page.rangeChart()->chart().curvePoints(1);
    std::size_t measured = 0;
    for (const auto& point : points) {
        measured += point.y > 0.0 ? 1 : 0;
    }
    return points.empty() ? 0.0 : static_cast<double>(measured) / points.size();
}

} // namespace

void TakeSpeedScreenshots(MainWindow& window, const QString& directory,
                          const std::function<void(int status)>& done) {
    auto* page = static_cast<CCardSpeedDlg*>(window.GetPage(1));
    window.tabControl()->setCurrentIndex(1);
    QCoreApplication::processEvents();
    int status = SaveWindowPicture(window, directory, QStringLiteral("speed-idle.png")) ? 0 : 1;
    if (storage::MountedFilesystemsOf(window.GetSelectedDrive().toStdString()).empty()) {
        page->forceDirectBox()->click(); // no file system to hold the test file
    }
    page->startButton()->click();
    if (!page->isRunning()) {
        std::fprintf(stderr, "quilvorn-screenshot: the speed test did not start on %s\n",
                     qPrintable(window.GetSelectedDrive()));
        done(1);
        return;
    }

    struct State {
        bool runningTaken = false;
        int waitedMs = 0;
    };
    auto state = std::make_shared<State>();
    auto* timer = new QTimer(&window);
    timer->setInterval(kPollMs);
    QObject::connect(timer, &QTimer::timeout, &window, [=, &window]() mutable {
        state->waitedMs += kPollMs;
        if (page->isRunning()) {
            const double share = ShownRangeShare(*page);
            if (!state->runningTaken && share >= 0.3 && share <= 0.7) {
                state->runningTaken = true;
                status |= SaveWindowPicture(window, directory, QStringLiteral("speed-running.png"))
                              ? 0
                              : 1;
            }
            if (state->waitedMs >= kGiveUpMs && !page->isStopping()) {
                page->OnStop(); // give up: let the test end
            }
            return;
        }
        timer->stop();
        timer->deleteLater();
        if (!state->runningTaken) {
            std::fprintf(stderr,
                         "quilvorn-screenshot: the speed test ended before it could be pictured\n");
            status = 1;
        }
        status |=
            SaveWindowPicture(window, directory, QStringLiteral("speed-finished.png")) ? 0 : 1;
        done(status);
    });
    timer->start();
}

} // namespace quilvorn::screenshot
