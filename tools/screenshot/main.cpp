// quilvorn-screenshot: the program's window pictured for the documentation; tools/screenshot.sh
// runs it under a virtual X server.
//
//   quilvorn-screenshot [--sys-root DIR] [--dev-root DIR] --screenshot FILE.png
//   quilvorn-screenshot [--sys-root DIR] [--dev-root DIR] --diagnose-shots DIR
//   quilvorn-screenshot [--sys-root DIR] [--dev-root DIR] --capacity-shots DIR
//   quilvorn-screenshot [--sys-root DIR] [--dev-root DIR] --inspect-shots DIR
//   quilvorn-screenshot [--sys-root DIR] [--dev-root DIR] --speed-shots DIR
//   quilvorn-screenshot --grab-screen FILE.png
//
// --sys-root and --dev-root read the drive list from a fixture tree. --screenshot saves the
// main window once it is shown. --diagnose-shots runs a full test on the first drive of the
// list with every box answered by its first button, and saves the Diagnose page idle, running
// and finished: it erases that drive, so the script gives it a fixture list whose card is a
// scratch image or loop device. --capacity-shots runs Check capacity on the first drive, a fake
// card, and saves the Diagnose page with the verdict and with the offer to format the card to
// its real capacity, which it declines (the check puts the card's data back). --inspect-shots reads
// the first drive's first window into the Inspect page and saves it as read and with a few bytes
// typed over (nothing is committed).
// --speed-shots runs the speed test on the first drive (every byte is written back as it was
// read; a mounted file system is unmounted for the full range test and mounted again) and
// saves the Speed page idle, running and finished.
// --print-state, with --screenshot, also prints the pattern list and the log as the window
// shows them. --grab-screen saves the whole screen, whatever program shows on it (the
// installed program, for the package check), and fails when the picture is blank.

#include "capacity_screenshots.h"
#include "diagnose_screenshots.h"
#include "first_start_state.h"
#include "gui/main_window.h"
#include "gui/program_setup.h"
#include "inspect_screenshots.h"
#include "speed_screenshots.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QImage>
#include <QPixmap>
#include <QScreen>
#include <QSet>
#include <QTimer>
#include <cstdio>

namespace {

struct Options {
    quilvorn::storage::SystemRoots roots;
    QString screenshotPath;
    QString diagnoseShotsDir;
    QString capacityShotsDir;
    QString inspectShotsDir;
    QString speedShotsDir;
    QString grabScreenPath;
    bool printState = false;
};

bool ParseOptions(const QStringList& arguments, Options& options) {
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Pictures of the Quilvorn window."));
    parser.addHelpOption();
    const QCommandLineOption sysRoot(QStringLiteral("sys-root"),
                                     QStringLiteral("Read the drive list from <dir>/block."),
                                     QStringLiteral("dir"));
    const QCommandLineOption devRoot(QStringLiteral("dev-root"),
                                     QStringLiteral("The drives' device nodes are in <dir>."),
                                     QStringLiteral("dir"));
    const QCommandLineOption screenshot(QStringLiteral("screenshot"),
                                        QStringLiteral("Save the main window as <png>."),
                                        QStringLiteral("png"));
    const QCommandLineOption diagnoseShots(
        QStringLiteral("diagnose-shots"),
        QStringLiteral("Test the first drive (erasing it) and save the Diagnose page in <dir>."),
        QStringLiteral("dir"));
    const QCommandLineOption capacityShots(
        QStringLiteral("capacity-shots"),
        QStringLiteral(
            "Check the capacity of the first drive and save the Diagnose page in <dir>."),
        QStringLiteral("dir"));
    const QCommandLineOption inspectShots(
        QStringLiteral("inspect-shots"),
        QStringLiteral("Read the first drive into the Inspect page and save it in <dir>."),
        QStringLiteral("dir"));
    const QCommandLineOption speedShots(
        QStringLiteral("speed-shots"),
        QStringLiteral("Run the speed test on the first drive and save the Speed page in <dir>."),
        QStringLiteral("dir"));
    const QCommandLineOption printState(
        QStringLiteral("print-state"),
        QStringLiteral("With --screenshot: print the pattern list and the log lines."));
    const QCommandLineOption grabScreen(QStringLiteral("grab-screen"),
                                        QStringLiteral("Save the whole screen as <png>."),
                                        QStringLiteral("png"));
    parser.addOptions({sysRoot, devRoot, screenshot, diagnoseShots, capacityShots, inspectShots,
                       speedShots, printState, grabScreen});
    parser.process(arguments); // exits on --help and on bad options
    const int jobs = int(parser.isSet(screenshot)) + int(parser.isSet(diagnoseShots)) +
                     int(parser.isSet(capacityShots)) + int(parser.isSet(inspectShots)) +
                     int(parser.isSet(speedShots)) + int(parser.isSet(grabScreen));
    if (!parser.positionalArguments().isEmpty() || jobs != 1 ||
        (parser.isSet(printState) && !parser.isSet(screenshot))) {
        std::fprintf(stderr, "quilvorn-screenshot: give one of --screenshot [--print-state], "
                             "--diagnose-shots, --capacity-shots, --inspect-shots, "
                             "--speed-shots and "
                             "--grab-screen\n");
        return false;
    }
    if (parser.isSet(sysRoot)) {
        options.roots.sys = parser.value(sysRoot).toStdString();
    }
    if (parser.isSet(devRoot)) {
        options.roots.dev = parser.value(devRoot).toStdString();
    }
    options.screenshotPath = parser.value(screenshot);
    options.diagnoseShotsDir = parser.value(diagnoseShots);
    options.capacityShotsDir = parser.value(capacityShots);
    options.inspectShotsDir = parser.value(inspectShots);
    options.speedShotsDir = parser.value(speedShots);
    options.grabScreenPath = parser.value(grabScreen);
    options.printState = parser.isSet(printState);
    return true;
}

// The whole screen as a PNG; 1 when it cannot be written or shows one colour only.
int GrabScreen(const QString& path) {
    const QImage picture = QGuiApplication::primaryScreen()->grabWindow(0).toImage();
    QSet<QRgb> colours;
    for (int y = 0; y < picture.height(); y += 4) {
        for (int x = 0; x < picture.width(); x += 4) {
            colours.insert(picture.pixel(x, y));
        }
    }
    if (!picture.save(path, "PNG")) {
        std::fprintf(stderr, "quilvorn-screenshot: cannot write %s\n", qPrintable(path));
        return 1;
    }
    if (colours.size() < 2) {
        std::fprintf(stderr, "quilvorn-screenshot: the screen in %s is blank\n", qPrintable(path));
        return 1;
    }
    std::printf("wrote %s\n", qPrintable(path));
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    quilvorn::gui::SetUpApplication();

    Options options;
    if (!ParseOptions(QApplication::arguments(), options)) {
        return 2;
    }
    if (!options.grabScreenPath.isEmpty()) {
        return GrabScreen(options.grabScreenPath);
    }

    // Only the test answers boxes by itself; the window alone shows real ones.
    quilvorn::screenshot::CapacityOfferPrompt unattended(options.capacityShotsDir);
    const bool driven = !options.diagnoseShotsDir.isEmpty() ||
                        !options.capacityShotsDir.isEmpty() || !options.inspectShotsDir.isEmpty() ||
                        !options.speedShotsDir.isEmpty();
    quilvorn::gui::MainWindow window(options.roots, driven ? &unattended : nullptr);
    int status = 0;
    QTimer::singleShot(500, &window, [&] {
        if (!options.diagnoseShotsDir.isEmpty()) {
            quilvorn::screenshot::TakeDiagnoseScreenshots(window, options.diagnoseShotsDir,
                                                          [&](int shotsStatus) {
                                                              status = shotsStatus;
                                                              window.done(0);
                                                          });
            return;
        }
        if (!options.capacityShotsDir.isEmpty()) {
            quilvorn::screenshot::TakeCapacityScreenshots(
                window, unattended, options.capacityShotsDir, [&](int shotsStatus) {
                    status = shotsStatus;
                    window.done(0);
                });
            return;
        }
        if (!options.speedShotsDir.isEmpty()) {
            quilvorn::screenshot::TakeSpeedScreenshots(window, options.speedShotsDir,
                                                       [&](int shotsStatus) {
                                                           status = shotsStatus;
                                                           window.done(0);
                                                       });
            return;
        }
        if (!options.inspectShotsDir.isEmpty()) {
            status = quilvorn::screenshot::TakeInspectScreenshots(window, options.inspectShotsDir);
            window.done(0);
            return;
        }
        if (!window.grab().save(options.screenshotPath, "PNG")) {
            std::fprintf(stderr, "quilvorn-screenshot: cannot write %s\n",
                         qPrintable(options.screenshotPath));
            status = 1;
        }
        if (options.printState) {
            quilvorn::screenshot::PrintFirstStartState(window);
        }
        window.done(0);
    });
    window.exec();
    return status;
}
