// Prints where the program looks for its help page and fails when the page is not there. Put
// beside the programs of an installed tree, it shows that they find the tree's help page.

#include "gui/pages/diagnose/help_file.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <cstdio>

int main(int argc, char** argv) {
    const QCoreApplication app(argc, argv);
    const QString path = quilvorn::gui::HelpFilePath();
    std::printf("%s\n", qPrintable(path));
    return QFileInfo(path).isFile() ? 0 : 1;
}
