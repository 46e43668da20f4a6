#include "diagnose_screenshots.h"

#include "engines/diag/diag_job.h"
#include "gui/main_window.h"
#include "gui/pages/diagnose_page.h"
#include "gui/widgets/picture_button.h"
#include "gui/widgets/range_spin_edit.h"
#include "run_pictures.h"
#include "window_picture.h"

#include <QLabel>

namespace quilvorn::screenshot {

using gui::CCardDiagDialog;
using gui::MainWindow;

namespace {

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
    int status = SaveWindowPicture(window, directory, QStringLiteral("diagnose-idle.png")) ? 0 : 1;
    // Three cycles: long enough to be caught half-way on a fast medium.
    page->cycleEdit()->setValue(3);
    page->startButton()->click(); // returns while the start waits for the size probe

    RunPictures run;
    run.what = QStringLiteral("the test");
    run.starting = [page] { return page->isStarting(); };
    run.running = [page] { return page->isRunning(); };
    run.halfway = [page] {
        const int shown = ShownTotal(*page);
        const bool transferring = !page->actionText()->text().endsWith(QLatin1String("Idling"));
        return transferring && shown >= 30 && shown <= 70;
    };
    run.giveUp = [] { engines::g_bStopTest.store(1); };
    run.runningName = QStringLiteral("diagnose-running.png");
    run.finishedName = QStringLiteral("diagnose-finished.png");
    PictureRun(window, directory, std::move(run),
               [status, done](int runStatus) { done(status | runStatus); });
}

} // namespace quilvorn::screenshot
