// quilvorn-window-quick-test: the program's window as a desktop user starts it, driven through
// a quick test (Q-Test) on the first drive of the list, every box answered by its first button.
// The tests run it as the test user under a virtual X server.
//
//   quilvorn-window-quick-test SYS_ROOT DEV_ROOT PICTURE.png
//
// Prints the drive list and the event log ("info: ...", "error: ..."), saves the window after
// the test, and exits 0 when the test ran to its end, 1 otherwise.

#include "gui/main_window.h"
#include "gui/pages/diagnose_page.h"
#include "gui/program_setup.h"
#include "gui/widgets/drive_combo_box.h"
#include "gui/widgets/event_log.h"
#include "gui/widgets/picture_button.h"
#include "support/prompt/scripted_prompt.h"

#include <QApplication>
#include <QTimer>
#include <cstdio>

namespace {

constexpr int kPollMs = 50;
constexpr int kGiveUpMs = 5 * 60 * 1000;

void PrintLog(const quilvorn::gui::EventLog& log) {
    static const char* kinds[] = {"info", "warning", "error"};
    for (int row = 0; row < log.topLevelItemCount(); ++row) {
        const QTreeWidgetItem* item = log.topLevelItem(row);
        const int kind = item->data(0, quilvorn::gui::EventLog::KindRole).toInt();
        std::printf("%s: %s\n", kinds[kind < 0 || kind > 2 ? 0 : kind],
                    qPrintable(item->text(item->columnCount() - 1)));
    }
}

} // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    quilvorn::gui::SetUpApplication();
    const QStringList args = QApplication::arguments();
    if (args.size() != 4) {
        std::fprintf(stderr, "usage: quilvorn-window-quick-test SYS_ROOT DEV_ROOT PICTURE.png\n");
        return 2;
    }
    quilvorn::storage::SystemRoots roots;
    roots.sys = args[1].toStdString();
    roots.dev = args[2].toStdString();

    quilvorn::testing::FirstButtonPrompt unattended;
    quilvorn::gui::MainWindow window(roots, &unattended);
    int status = 1;
    int waitedMs = 0;
    bool started = false;
    QTimer timer;
    QTimer::singleShot(500, &window, [&] {
        auto* drives = window.driveComboBox();
        for (int i = 0; i < drives->count(); ++i) {
            std::printf("drive: %s\n", qPrintable(drives->itemText(i)));
        }
        std::printf("selected: %s\n", qPrintable(window.GetSelectedDrive()));
        auto* page = static_cast<quilvorn::gui::CCardDiagDialog*>(window.GetPage(0));
        page->quickTestButton()->click();
        QObject::connect(&timer, &QTimer::timeout, &window, [&, page] {
            waitedMs += kPollMs;
            if (page->isStarting() || page->isRunning()) {
                started = started || page->isRunning();
                if (waitedMs > kGiveUpMs && page->stopButton()->isEnabled()) {
                    page->stopButton()->click(); // far too long: let it end
                }
                return;
            }
            timer.stop();
            PrintLog(*window.eventLog());
            if (!window.grab().save(args[3], "PNG")) {
                std::fprintf(stderr, "cannot write %s\n", qPrintable(args[3]));
            }
            status = started ? 0 : 1;
            window.done(0);
        });
        timer.start(kPollMs);
    });
    window.exec();
    return status;
}
