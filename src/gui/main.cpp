// The Quilvorn program: one main window; the process ends when it closes.

#include "gui/main_window.h"
#include "gui/program_setup.h"

#include <QApplication>
#include <QCommandLineParser>
#include <cstdio>

int main(int argc, char** argv) {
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
