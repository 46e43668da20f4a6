// The Quilvorn program: one main window; the process ends when it closes.

#include "gui/main_window.h"
#include "gui/program_setup.h"
#include "quilvorn_version.h"

#include <QApplication>
#include <QCommandLineParser>
#include <cstdio>
#include <string_view>

int main(int argc, char** argv) {
    // Answered before the application object, which needs a display.
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        if (argument == "--version") {
            std::printf("quilvorn %s\n", QUILVORN_VERSION);
            return 0;
        }
        if (argument == "--help" || argument == "-h") {
            std::printf("Usage: quilvorn [Qt options]\n"
                        "Checks SD cards and USB flash drives: surface test, speed test and "
                        "sector editor.\n\n"
                        "  --version  print the version and exit\n"
                        "  --help     print this help and exit\n");
            return 0;
        }
    }
    QApplication app(argc, argv);
    quilvorn::gui::SetUpApplication();

    // The program takes no arguments of its own; QApplication has taken Qt's.
    QCommandLineParser parser;
    if (!parser.parse(QApplication::arguments())) {
        std::fprintf(stderr, "quilvorn: %s\n", qPrintable(parser.errorText()));
        return 2;
    }
    if (!parser.positionalArguments().isEmpty()) {
        std::fprintf(stderr, "quilvorn: unexpected argument '%s'\n",
                     qPrintable(parser.positionalArguments().constFirst()));
        return 2;
    }

    quilvorn::gui::MainWindow window;
    window.exec();
    return 0;
}
