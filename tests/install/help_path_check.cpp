// Prints where the program looks for its help page and its default pattern file, and fails
// when one is not there. Put beside the programs of an installed tree, it shows that they find
// the tree's files.

#include "gui/app/help_file.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <cstdio>

int main(int argc, char** argv) {
    const QCoreApplication app(argc, argv);
    int status = 0;
    for (const QString& path :
         {quilvorn::gui::HelpFilePath(), quilvorn::gui::DefaultPatternFilePath()}) {
        std::printf("%s\n", qPrintable(path));
        status |= QFileInfo(path).isFile() ? 0 : 1;
    }
    return status;
}
