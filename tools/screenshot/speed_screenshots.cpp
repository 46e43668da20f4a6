/*
 * Works the speed page through its own widgets: pictures it idle, clicks start, then hands
 * PictureRun callbacks that read the page's state. TakeSpeedScreenshots returns while the test is
 * still under way, so the window and page must outlive the run, and the result arrives only
 * through done.
 */
#include "speed_screenshots.h"

#include "gui/main_window.h"
#include "gui/pages/speed_page.h"
#include "gui/widgets/chart_windows.h"
#include "gui/widgets/picture_button.h"
#include "gui/widgets/tab_control.h"
#include "run_pictures.h"
#include "storage/mounts.h"
#include "window_picture.h"

#include <QCheckBox>
#include <QCoreApplication>

namespace quilvorn::screenshot {

using gui::CCardSpeedDlg;
using gui::MainWindow;

namespace {

// The share of the medium's positions the range chart shows as measured.
double ShownRangeShare(const CCardSpeedDlg& page) {
    const auto points = page.rangeChart()->chart().curvePoints(1);
    std::size_t measured = 0;
    for (const auto& point : points) {
        // A point at zero counts as not yet measured: 80 of 200 points above zero give 0.4.
        measured += point.y > 0.0 ? 1 : 0;
    }
    return points.empty() ? 0.0 : static_cast<double>(measured) / points.size();
}

} // namespace

void TakeSpeedScreenshots(MainWindow& window, const QString& directory,
                          const std::function<void(int status)>& done) {
    auto* page = static_cast<CCardSpeedDlg*>(window.GetPage(1));
    window.tabControl()->setCurrentIndex(1);
    // Lets the events pending from the tab change be handled before the idle picture is taken.
    QCoreApplication::processEvents();
    int status = SaveWindowPicture(window, directory, QStringLiteral("speed-idle.png")) ? 0 : 1;
    if (storage::MountedFilesystemsOf(window.GetSelectedDrive().toStdString()).empty()) {
        page->forceDirectBox()->click(); // no file system to hold the test file
    }
    page->startButton()->click();

    RunPictures run;
    run.what = QStringLiteral("the speed test");
    run.running = [page] { return page->isRunning(); };
    run.halfway = [page] {
        const double share = ShownRangeShare(*page);
        // A range, because polling would rarely meet exactly 0.5; if no tick falls inside it,
        // PictureRun ends with status 1.
        return share >= 0.3 && share <= 0.7;
    };
    run.giveUp = [page] {
        // A stop already under way is not requested again.
        if (!page->isStopping()) {
            page->OnStop();
        }
    };
    run.runningName = QStringLiteral("speed-running.png");
    run.finishedName = QStringLiteral("speed-finished.png");
    PictureRun(window, directory, std::move(run),
               [status, done](int runStatus) { done(status | runStatus); });
}

} // namespace quilvorn::screenshot
