#include "inspect_screenshots.h"

#include "gui/main_window.h"
#include "gui/pages/inspect_page.h"
#include "gui/widgets/hex_view/hex_view.h"
#include "gui/widgets/tab_control.h"
#include "window_picture.h"

#include <QApplication>
#include <QCheckBox>
#include <QKeyEvent>
#include <cstdio>

namespace quilvorn::screenshot {

namespace {

// Types text into widget as the user would, one key at a time.
void Type(QWidget* widget, const QString& text) {
    for (const QChar c : text) {
        QKeyEvent press(QEvent::KeyPress, 0, Qt::NoModifier, QString(c));
        QApplication::sendEvent(widget, &press);
    }
}

} // namespace

int TakeInspectScreenshots(gui::MainWindow& window, const QString& directory) {
    auto* page = static_cast<gui::CInspectDialog*>(window.GetPage(2));
    window.tabControl()->setCurrentIndex(2);
    QCoreApplication::processEvents(); // the page reads its window
    QCoreApplication::processEvents(); // and its scroll bars follow
    gui::HexView* view = page->hexView();
    if (view->model().empty()) {
        std::fprintf(stderr, "the Inspect page read nothing from %s\n",
                     qPrintable(window.GetSelectedDrive()));
        return 1;
    }
    int status = SaveWindowPicture(window, directory, QStringLiteral("inspect-read.png")) ? 0 : 1;

    // The ASCII column, and a new name typed over the boot sector's OEM name ("QUILVORN").
    page->asciiBox()->setChecked(true);
    view->setFocus();
    view->setCaret(3);
    Type(view, QStringLiteral("5155494C564F524E"));
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
    status |= SaveWindowPicture(window, directory, QStringLiteral("inspect-edited.png")) ? 0 : 1;
    return status;
}

} // namespace quilvorn::screenshot
