// The Quilvorn program: one main window; the process ends when it closes.

#include "gui/main_window.h"
#include "gui/pages/diagnose/diagnose_screenshots.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QIcon>
#include <QPixmap>
#include <QTimer>
#include <cstdio>

namespace {

// Hidden options for demonstrations and screenshots: read the drive list from a fixture tree,
// and save a picture of the window once it is shown, then quit; or picture a full test of the
// Diagnose page on the first drive (every box answered with its first button).
struct Options {
    quilvorn::storage::SystemRoots roots;
    QString screenshotPath;
    QString diagnoseShotsDir;
};

bool ParseOptions(const QStringList& arguments, Options& options) {
    QCommandLineParser parser;
    QCommandLineOption sysRoot(QStringLiteral("sys-root"), QString(), QStringLiteral("dir"));
    QCommandLineOption devRoot(QStringLiteral("dev-root"), QString(), QStringLiteral("dir"));
    QCommandLineOption screenshot(QStringLiteral("screenshot"), QString(), QStringLiteral("png"));
    QCommandLineOption diagnoseShots(QStringLiteral("diagnose-shots"), QString(),
                                     QStringLiteral("dir"));
    for (QCommandLineOption* option : {&sysRoot, &devRoot, &screenshot, &diagnoseShots}) {
        option->setFlags(QCommandLineOption::HiddenFromHelp);
        parser.addOption(*option);
    }
    if (!parser.parse(arguments)) {
        std::fprintf(stderr, "quilvorn: %s\n", qPrintable(parser.errorText()));
        return false;
    }
    if (!parser.positionalArguments().isEmpty()) {
        std::fprintf(stderr, "quilvorn: unexpected argument '%s'\n",
                     qPrintable(parser.positionalArguments().constFirst()));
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
    return true;
}

} // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setOrganizationName(QStringLiteral("Quilvorn"));
    // Outside a desktop session Qt knows no icon theme; the drive icons come from Adwaita then.
    if (QIcon::themeName().isEmpty() || QIcon::themeName() == QLatin1String("hicolor")) {
        QIcon::setFallbackThemeName(QStringLiteral("Adwaita"));
    }

    Options options;
    if (!ParseOptions(QApplication::arguments(), options)) {
        return 2;
    }

    quilvorn::gui::FirstButtonPrompt unattended;
    quilvorn::gui::MainWindow window(options.roots,
                                     options.diagnoseShotsDir.isEmpty() ? nullptr : &unattended);
    int status = 0;
    if (!options.diagnoseShotsDir.isEmpty()) {
        QTimer::singleShot(500, &window, [&] {
            quilvorn::gui::TakeDiagnoseScreenshots(window, options.diagnoseShotsDir,
                                                   [&](int shotsStatus) {
                                                       status = shotsStatus;
                                                       window.done(0);
                                                   });
        });
    }
    if (!options.screenshotPath.isEmpty()) {
        QTimer::singleShot(500, &window, [&] {
            if (!window.grab().save(options.screenshotPath, "PNG")) {
                std::fprintf(stderr, "quilvorn: cannot write %s\n",
                             qPrintable(options.screenshotPath));
                status = 1;
            }
            window.done(0);
        });
    }
    window.exec();
    return status;
}
