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
#include <functional>
#include <memory>
#include <vector>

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

    // The starts tried in turn, each stopped while it waits: what is printed of one begins
    // with its prefix.
    struct Start {
        const char* prefix;
        std::function<void()> press; // Start
        std::function<void()> stop;
        std::function<bool()> starting;
        std::function<bool()> running;
    };
    const std::vector<Start> starts = {
        {"", [&] { diagnose->quickTestButton()->click(); },
         [&] { diagnose->stopButton()->click(); }, [&] { return diagnose->isStarting(); },
         [&] { return diagnose->isRunning(); }},
        // Direct access: nothing is mounted, so the start asks nothing before it would write.
        {"speed ",
         [&] {
             speed->forceDirectBox()->click();
             speed->startButton()->click();
         },
         [&] { speed->startButton()->click(); }, [&] { return speed->isStarting(); },
         [&] { return speed->isRunning(); }},
        {"promise ", [&] { promise->startButton()->click(); },
         [&] { promise->startButton()->click(); }, [&] { return promise->isStarting(); },
         [&] { return promise->isRunning(); }},
    };

    enum class Phase { Arriving, Starting, Stopped };
    Phase phase = Phase::Arriving;
    std::size_t current = 0; // into starts
    int status = 1;
    int turns = 0;
    QElapsedTimer clock;
    clock.start();
    QTimer timer;
    const auto begin = [&] {
        phase = Phase::Starting;
        turns = 0;
        clock.restart();
        starts[current].press();
    };
    QObject::connect(&timer, &QTimer::timeout, &app, [&] {
        const Start& start = starts[current];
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
            begin();
            return;
        case Phase::Starting:
            if (clock.elapsed() < kStopAfterMs) {
                turns += start.starting() ? 1 : 0;
                return;
            }
            std::printf("%sstart turns: %d\n", start.prefix, turns);
            std::printf("%sstarting at stop: %s\n", start.prefix, start.starting() ? "yes" : "no");
            start.stop();
            phase = Phase::Stopped;
            clock.restart();
            return;
        case Phase::Stopped:
            if (clock.elapsed() < kAnswersDueMs) {
                return;
            }
            std::printf("%safter stop: running %s, starting %s\n", start.prefix,
                        start.running() ? "yes" : "no", start.starting() ? "yes" : "no");
            if (++current < starts.size()) {
                begin();
                return;
            }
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
