// quilvorn-window-late-answer-test: the program's window as a desktop user starts it while
// polkit takes seconds to answer udisks2 (as it does while its password dialog is open). A timer
// on the window thread counts its turns meanwhile; the tests run it as the test user under a
// virtual X server.
//
//   quilvorn-window-late-answer-test SYS_ROOT DEV_ROOT
//
// Prints "waited: <ms>" (how long the drive information was on its way), "turns: <n>" (the
// timer's turns in that time), the Diagnose page's drive text and the Speed page's size in MiB
// once they arrived. Then starts a Q-Test (its erase question answered Ok) and presses Stop
// while the start waits for polkit: "start turns: <n>" (the timer's turns before Stop), and,
// once the answers due have come, whether the page went on ("after stop: running <yes|no>,
// starting <yes|no>"). The same for a speed test with direct access, its lines begun with
// "speed ", and for the Promise page's check, begun with "promise ". Last "closed" after the window
// was closed while an answer was still due. Exits 0 when everything arrived, 1 otherwise.

#include "gui/main_window.h"
#include "gui/pages/diagnose_page.h"
#include "gui/pages/inspect_page.h"
#include "gui/pages/promise/promise_page.h"
#include "gui/pages/speed_page.h"
#include "gui/program_setup.h"
#include "gui/widgets/picture_button.h"
#include "support/prompt/scripted_prompt.h"

#include <QApplication>
#include <QCheckBox>
#include <QElapsedTimer>
#include <QLabel>
#include <QTimer>
#include <cstdio>
#include <memory>

namespace {

constexpr int kTurnMs = 20;
constexpr int kGiveUpMs = 2 * 60 * 1000;
constexpr int kStopAfterMs = 1000;   // within the first late answer of the start
constexpr int kAnswersDueMs = 10000; // every answer the abandoned start asked for has come

} // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    quilvorn::gui::SetUpApplication();
    const QStringList args = QApplication::arguments();
    if (args.size() != 3) {
        std::fprintf(stderr, "usage: quilvorn-window-late-answer-test SYS_ROOT DEV_ROOT\n");
        return 2;
    }
    quilvorn::storage::SystemRoots roots;
    roots.sys = args[1].toStdString();
    roots.dev = args[2].toStdString();

    quilvorn::testing::FirstButtonPrompt unattended;
    auto window = std::make_unique<quilvorn::gui::MainWindow>(roots, &unattended);
    auto* diagnose = static_cast<quilvorn::gui::CCardDiagDialog*>(window->GetPage(0));
    auto* speed = static_cast<quilvorn::gui::CCardSpeedDlg*>(window->GetPage(1));
    auto* inspect = static_cast<quilvorn::gui::CInspectDialog*>(window->GetPage(2));
    auto* promise = static_cast<quilvorn::gui::PromisePage*>(window->GetPage(3));
    const auto waiting = [&] {
        return diagnose->driveInfoPending() || speed->capacityPending() || inspect->isBusy();
    };
    window->show();

    enum class Phase {
        Arriving,
        Starting,
        Stopped,
        SpeedStarting,
        SpeedStopped,
        PromiseStarting,
        PromiseStopped
    };
    Phase phase = Phase::Arriving;
    int status = 1;
    int turns = 0;
    QElapsedTimer clock;
    clock.start();
    QTimer timer;
    QObject::connect(&timer, &QTimer::timeout, &app, [&] {
        switch (phase) {
        case Phase::Arriving:
            if (waiting()) {
                ++turns;
                if (clock.elapsed() < kGiveUpMs) {
                    return;
                }
            }
            std::printf("waited: %lld\nturns: %d\n", static_cast<long long>(clock.elapsed()),
                        turns);
            std::printf("drive text: %s\n", qPrintable(diagnose->driveText()->text()));
            std::printf("speed size: %lld\n", static_cast<long long>(speed->capacityMiB()));
            std::printf("inspect size: %d\n", inspect->mediumSizeMB());
            status = waiting() ? 1 : 0;
            phase = Phase::Starting;
            turns = 0;
            clock.restart();
            diagnose->quickTestButton()->click();
            return;
        case Phase::Starting:
            if (clock.elapsed() < kStopAfterMs) {
                turns += diagnose->isStarting() ? 1 : 0;
                return;
            }
            std::printf("start turns: %d\n", turns);
            std::printf("starting at stop: %s\n", diagnose->isStarting() ? "yes" : "no");
            diagnose->stopButton()->click();
            phase = Phase::Stopped;
            clock.restart();
            return;
        case Phase::Stopped:
            if (clock.elapsed() < kAnswersDueMs) {
                return;
            }
            std::printf("after stop: running %s, starting %s\n",
                        diagnose->isRunning() ? "yes" : "no",
                        diagnose->isStarting() ? "yes" : "no");
            // Direct access: nothing is mounted, so the start asks nothing before it would write.
            speed->forceDirectBox()->click();
            phase = Phase::SpeedStarting;
            turns = 0;
            clock.restart();
            speed->startButton()->click();
            return;
        case Phase::SpeedStarting:
            if (clock.elapsed() < kStopAfterMs) {
                turns += speed->isStarting() ? 1 : 0;
                return;
            }
            std::printf("speed start turns: %d\n", turns);
            std::printf("speed starting at stop: %s\n", speed->isStarting() ? "yes" : "no");
            speed->startButton()->click();
            phase = Phase::SpeedStopped;
            clock.restart();
            return;
        case Phase::SpeedStopped:
            if (clock.elapsed() < kAnswersDueMs) {
                return;
            }
            std::printf("speed after stop: running %s, starting %s\n",
                        speed->isRunning() ? "yes" : "no", speed->isStarting() ? "yes" : "no");
            phase = Phase::PromiseStarting;
            turns = 0;
            clock.restart();
            promise->startButton()->click();
            return;
        case Phase::PromiseStarting:
            if (clock.elapsed() < kStopAfterMs) {
                turns += promise->isStarting() ? 1 : 0;
                return;
            }
            std::printf("promise start turns: %d\n", turns);
            std::printf("promise starting at stop: %s\n", promise->isStarting() ? "yes" : "no");
            promise->startButton()->click();
            phase = Phase::PromiseStopped;
            clock.restart();
            return;
        case Phase::PromiseStopped:
            if (clock.elapsed() < kAnswersDueMs) {
                return;
            }
            std::printf("promise after stop: running %s, starting %s\n",
                        promise->isRunning() ? "yes" : "no", promise->isStarting() ? "yes" : "no");
            break;
        }
        timer.stop();
        // Asked again, and closed while the answer is still due: the window goes at once, the
        // program waits for the answer on its way out.
        window->Refresh();
        QCoreApplication::sendPostedEvents(); // the pages hear of it and ask
        window->reject();
        std::printf("pending at close: %s\n", waiting() ? "yes" : "no");
        window.reset();
        std::printf("closed\n");
        std::fflush(stdout);
        app.quit();
    });
    timer.start(kTurnMs);
    app.exec();
    return status;
}
