// The hex view as a widget, for what only a widget shows: the ASCII column drawn or not, the
// edited colour, greyed context menu items, and the keys, mouse and clipboard reaching the
// model.

#include "gui/widgets/hex_view/hex_view.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QImage>
#include <QMenu>
#include <QMimeData>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>
#include <memory>
#include <vector>

using quilvorn::gui::HexLayout;
using quilvorn::gui::HexRange;
using quilvorn::gui::HexView;

namespace {

// Printable text, so that the ASCII column has something to draw.
std::vector<std::byte> Letters(std::size_t n) {
    std::vector<std::byte> bytes(n);
    for (std::size_t i = 0; i < n; ++i) {
        // The letters repeat every 26 bytes and stay within 0x41 to 0x5A. Offset 10 holds 'K', and
        // offset 26 holds 'A' again.
        bytes[i] = static_cast<std::byte>('A' + i % 26);
    }
    return bytes;
}

// Pixels of the viewport in [left, right) that differ from the background.
int InkBetween(HexView& view, int left, int right) {
    const QImage image = view.viewport()->grab().toImage();
    // The bottom right pixel stands for the background, so the count means something only while
    // nothing is drawn in that corner.
    const QRgb background = image.pixel(image.width() - 1, image.height() - 1);
    int ink = 0;
    for (int y = 0; y < image.height(); ++y) {
        // The band is clipped to the image, because callers add a margin to it and pixel() must
        // not be asked for a point outside.
        for (int x = std::max(0, left); x < std::min(right, image.width()); ++x) {
            ink += image.pixel(x, y) != background ? 1 : 0;
        }
    }
    return ink;
}

// Pixels drawn in the edited colour (or, where text is smoothed, close to it).
int RedPixels(HexView& view) {
    const QImage image = view.viewport()->grab().toImage().convertToFormat(QImage::Format_RGB32);
    int count = 0;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const QColor colour(image.pixel(x, y));
            // Strong red with weak green and blue. Black, grey and white text cannot pass, since
            // their three channels are equal and none is both above 128 and below 100.
            count += colour.red() > 128 && colour.green() < 100 && colour.blue() < 100 ? 1 : 0;
        }
    }
    return count;
}

// A viewport point inside the hex cell of an offset, for simulated clicks. The row is counted from
// the first visible one, so the offset must be scrolled into view. Unscrolled, offset 35 is row 2,
// column 3: one pixel right of the cell's left edge and half a line down the third line.
QPoint PointOf(const HexView& view, std::uint64_t offset) {
    const HexLayout& layout = view.layout();
    const auto row = HexLayout::rowOf(offset) - view.firstVisibleRow();
    return {layout.hexByteX(HexLayout::columnOf(offset)) + 1,
            static_cast<int>(row) * layout.lineHeight() + layout.lineHeight() / 2};
}

// A view of its own for each test, shown at a fixed size. The constructor waits until the window
// is exposed, so that keys, clicks and grabs meet a widget that is really on screen.
struct ShownView {
    ShownView() : view(std::make_unique<HexView>()) {
        view->resize(900, 300);
        view->show();
        QVERIFY(QTest::qWaitForWindowExposed(view.get()));
    }
    std::unique_ptr<HexView> view;
};

// Builds a new menu at each call, so the result reflects the selection and clipboard of that
// moment. QMap sorts its keys, so keys() comes out in alphabetical order and says nothing about
// the order of the menu.
QMap<QString, bool> MenuState(HexView& view) {
    const auto menu = view.createContextMenu();
    QMap<QString, bool> state;
    for (QAction* action : menu->actions()) {
        if (!action->isSeparator()) {
            state.insert(action->text(), action->isEnabled());
        }
    }
    return state;
}

} // namespace

// The slots share no view, but the clipboard belongs to the whole process. A test that depends on
// it therefore fills or clears it first.
class HexViewWidgetTest : public QObject {
    Q_OBJECT

private slots:
    // The caret is put at 37, not 0, so that a switch of the column that reset the caret would be
    // noticed.
    void asciiColumnShowsAndHidesAtOnce() {
        ShownView shown;
        HexView& view = *shown.view;
        view.load(Letters(4096));
        view.setCaret(37);
        // The band is worked out once, with the column hidden, and serves all three counts. Column
        // 16 is one past the last, so its position marks the right edge.
        const int asciiLeft = view.layout().asciiX() - 2;
        const int asciiRight = view.layout().asciiByteX(16) + 2;
        QCOMPARE(InkBetween(view, asciiLeft, asciiRight), 0);

        // No event loop runs between the switch and the count: grab() paints the viewport anew.
        view.setShowAscii(true);
        QVERIFY(view.showsAscii());
        QVERIFY(InkBetween(view, asciiLeft, asciiRight) > 0);
        QCOMPARE(view.state().caret(), std::uint64_t{37});
        QCOMPARE(view.model().size(), std::uint64_t{4096});

        view.setShowAscii(false);
        QCOMPARE(InkBetween(view, asciiLeft, asciiRight), 0);
        QCOMPARE(view.state().caret(), std::uint64_t{37});
    }

    void editedBytesTakeAnotherColourUntilTheNextLoad() {
        ShownView shown;
        HexView& view = *shown.view;
        view.load(Letters(256));
        QCOMPARE(RedPixels(view), 0);
        // Two digits make a byte, the high half first, and the caret then moves on by itself. So
        // "c0ff" fills offsets 0 and 1, which held 'A' and 'B'.
        QTest::keyClicks(&view, "c0ff");
        QCOMPARE(view.model().byteAt(0), std::uint8_t{0xC0});
        QCOMPARE(view.model().byteAt(1), std::uint8_t{0xFF});
        QVERIFY(RedPixels(view) > 0);
        // A load drops the edits along with their colour, even when the same letters come in
        // again.
        view.load(Letters(256));
        QCOMPARE(RedPixels(view), 0);
    }

    void contextMenuGreysWhatNeedsASelection() {
        ShownView shown;
        HexView& view = *shown.view;
        // An action added from outside must follow the selection just as Copy does.
        QAction toFile(QStringLiteral("Copy To File..."));
        view.addSelectionAction(&toFile);
        QApplication::clipboard()->clear();

        // Nothing held: only Paste could be offered, and there is nothing to paste into.
        auto state = MenuState(view);
        QCOMPARE(state.keys(), (QStringList{"Copy", "Copy To File...", "Paste", "Select All"}));
        QVERIFY(!state["Copy"] && !state["Copy To File..."] && !state["Select All"]);

        view.load(Letters(64));
        state = MenuState(view);
        QVERIFY(!state["Copy"]);
        QVERIFY(!state["Copy To File..."]);
        QVERIFY(!state["Paste"]); // the clipboard is empty
        QVERIFY(state["Select All"]);

        // Paste needs both something loaded and something on the clipboard, so both are in place
        // before the last look at the menu.
        view.selectAll();
        QApplication::clipboard()->setText(QStringLiteral("41"));
        state = MenuState(view);
        QVERIFY(state["Copy"]);
        QVERIFY(state["Copy To File..."]);
        QVERIFY(state["Paste"]);

        // The order of the menu.
        const auto menu = view.createContextMenu();
        QStringList order;
        for (QAction* action : menu->actions()) {
            order << action->text();
        }
        // A separator has an empty text and appears as "". The added action stands after Paste,
        // ahead of the separator.
        QCOMPARE(order, (QStringList{"Copy", "Paste", "Copy To File...", "", "Select All"}));
    }

    void keysMoveSelectAndUndo() {
        ShownView shown;
        HexView& view = *shown.view;
        view.load(Letters(4096));
        // Down moves the caret from 0 to 16, where the shifted moves leave the anchor. Two steps
        // right bring the other end to 18. Ranges include both ends, so {16, 18} is three bytes.
        QTest::keyClick(&view, Qt::Key_Down);
        QTest::keyClick(&view, Qt::Key_Right, Qt::ShiftModifier);
        QTest::keyClick(&view, Qt::Key_Right, Qt::ShiftModifier);
        QCOMPARE(view.selection(), (std::optional<HexRange>(HexRange{16, 18})));
        QTest::keyClick(&view, Qt::Key_End, Qt::ControlModifier);
        QCOMPARE(view.state().caret(), std::uint64_t{4095});
        QCOMPARE(view.selection(), std::nullopt);
        // The caret's row was scrolled into view.
        const auto page = view.layout().pageRows(view.viewport()->height());
        // 4096 bytes make 256 rows, so the last is row 255, and it must be the lowest full row of
        // the page.
        QCOMPARE(view.firstVisibleRow() + page - 1, std::uint64_t{255});
        QTest::keyClick(&view, Qt::Key_Home, Qt::ControlModifier);
        QCOMPARE(view.firstVisibleRow(), std::uint64_t{0});
        QTest::keyClick(&view, Qt::Key_PageDown);
        QCOMPARE(view.state().caret(), page * 16);

        QTest::keyClicks(&view, "0102");
        QCOMPARE(view.model().editedCount(), std::uint64_t{2});
        // Undo takes back one digit, not one byte. Of the four digits typed, three steps leave the
        // first digit of the first byte, hence one edited byte. The fourth step restores the
        // letter.
        QTest::keyClick(&view, Qt::Key_Z, Qt::ControlModifier);
        QTest::keyClick(&view, Qt::Key_Z, Qt::ControlModifier);
        QTest::keyClick(&view, Qt::Key_Z, Qt::ControlModifier);
        QCOMPARE(view.model().editedCount(), std::uint64_t{1});
        QTest::keyClick(&view, Qt::Key_Z, Qt::ControlModifier);
        QVERIFY(!view.model().hasEdits());
        QCOMPARE(view.model().byteAt(page * 16), static_cast<std::uint8_t>('A' + page * 16 % 26));
    }

    void mouseSetsTheCaretAndDragsASelection() {
        ShownView shown;
        HexView& view = *shown.view;
        view.load(Letters(4096));
        // Created after the load, so that nothing the load emits is counted.
        QSignalSpy selectionChanged(&view, &HexView::selectionChanged);
        QTest::mouseClick(view.viewport(), Qt::LeftButton, {}, PointOf(view, 35));
        QCOMPARE(view.state().caret(), std::uint64_t{35});
        QCOMPARE(view.selection(), std::nullopt);

        QTest::mousePress(view.viewport(), Qt::LeftButton, {}, PointOf(view, 20));
        // A drag is a move that has no button of its own but lists the left one as held. Building
        // the event by hand states exactly that, and sendEvent() delivers it before the release
        // below.
        QMouseEvent move(QEvent::MouseMove, PointOf(view, 70),
                         view.viewport()->mapToGlobal(PointOf(view, 70)), Qt::NoButton,
                         Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(view.viewport(), &move);
        QTest::mouseRelease(view.viewport(), Qt::LeftButton, {}, PointOf(view, 70));
        QCOMPARE(view.selection(), (std::optional<HexRange>(HexRange{20, 70})));
        QVERIFY(selectionChanged.count() > 0);

        // A click with Shift keeps the anchor of the drag at 20 and moves only the other end.
        QTest::mouseClick(view.viewport(), Qt::LeftButton, Qt::ShiftModifier, PointOf(view, 90));
        QCOMPARE(view.selection(), (std::optional<HexRange>(HexRange{20, 90})));
    }

    void copyAndPasteGoThroughTheClipboard() {
        ShownView shown;
        HexView& view = *shown.view;
        view.load(Letters(64)); // A B C D ...
        view.setSelection(0, 3);
        QTest::keyClick(&view, Qt::Key_C, Qt::ControlModifier);
        // The clipboard owns this object, so it is read before the clipboard is changed again.
        const QMimeData* copied = QApplication::clipboard()->mimeData();
        QVERIFY(copied != nullptr);
        QCOMPARE(copied->text(), QStringLiteral("41 42 43 44"));
        QCOMPARE(copied->data(QStringLiteral("application/octet-stream")), QByteArray("ABCD"));

        // Raw bytes paste as they are, up to the end and no further.
        view.setCaret(62);
        // Four bytes are on the clipboard but only offsets 62 and 63 are left, so 'C' and 'D' are
        // dropped and the size stays 64. The places held 'K' and 'L' before, so the change shows.
        QTest::keyClick(&view, Qt::Key_V, Qt::ControlModifier);
        QCOMPARE(view.model().size(), std::uint64_t{64});
        QCOMPARE(view.model().byteAt(62), std::uint8_t{'A'});
        QCOMPARE(view.model().byteAt(63), std::uint8_t{'B'});

        // Text: hexadecimal pairs, or else its own bytes.
        view.setCaret(10);
        // Setting text replaces the raw bytes copied earlier, so paste() has only the text to go
        // by.
        QApplication::clipboard()->setText(QStringLiteral("de ad"));
        view.paste();
        QCOMPARE(view.model().byteAt(10), std::uint8_t{0xDE});
        QCOMPARE(view.model().byteAt(11), std::uint8_t{0xAD});
        view.setCaret(20);
        // "hi!" cannot be read as hexadecimal pairs, so its three characters go to offsets 20 to
        // 22.
        QApplication::clipboard()->setText(QStringLiteral("hi!"));
        view.paste();
        QCOMPARE(view.model().byteAt(20), std::uint8_t{'h'});
        QCOMPARE(view.model().byteAt(22), std::uint8_t{'!'});
    }
};

// Supplies main() with a QApplication. The moc output is included below because the Q_OBJECT class
// is defined in this source file itself.
QTEST_MAIN(HexViewWidgetTest)
#include "hex_view_widget_test.moc"
