// The hex view's parts that need no window: the byte model with its edits and undo, the caret
// and selection rules, the layout's arithmetic, the clipboard text, and the Inspect page's
// piece loop and position label.

#include "gui/pages/inspect/piece_transfer.h"
#include "gui/pages/inspect/position_text.h"
#include "gui/widgets/hex_view/hex_edit_state.h"
#include "gui/widgets/hex_view/hex_layout.h"

#include <QTest>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

using quilvorn::gui::HexEditState;
using quilvorn::gui::HexLayout;
using quilvorn::gui::HexMove;
using quilvorn::gui::HexRange;

// Exercises the hex view's logic as plain objects. The edit tests load a buffer of counting bytes,
// apply digits, pastes, moves or undo, and compare caret, selection and bytes; where counting
// starts at 0, a value equals its offset, so a misplaced byte shows at once. The layout tests use
// round pixel sizes that can be checked by hand, and the transfer tests pass lambdas that record
// or refuse pieces. Larger cases are tables: QtTest runs a slot once for each row its _data slot
// adds. The types declared here are columns of those tables, which QVariant can carry only as
// known metatypes.
Q_DECLARE_METATYPE(HexMove)
Q_DECLARE_METATYPE(HexLayout::Area)
Q_DECLARE_METATYPE(std::vector<int>)

namespace {

// n bytes counting up from first.
std::vector<std::byte> Counting(std::size_t n, unsigned first = 0) {
    std::vector<std::byte> bytes(n);
    for (std::size_t i = 0; i < n; ++i) {
        // The mask wraps the count after 255, so a buffer longer than 256 bytes starts again at 0.
        bytes[i] = static_cast<std::byte>((first + i) & 0xFF);
    }
    return bytes;
}

// Returns a copy, so bytes taken before an edit can still be compared after it; the undo test
// depends on that.
std::vector<std::uint8_t> Values(const HexEditState& state) {
    const auto bytes = state.model().bytes();
    return {bytes.begin(), bytes.end()};
}

// A layout of 10-pixel characters and 20-pixel rows: the margin is 5, the hex column begins at
// 5 + 10 x 10 = 105 with the address shown, the ASCII column at 105 + 50 x 10 = 605.
HexLayout TestLayout(std::uint64_t bytes, bool ascii) {
    HexLayout layout;
    layout.setCharMetrics(10, 20);
    layout.setByteCount(bytes);
    layout.setAsciiVisible(ascii);
    return layout;
}

} // namespace

class HexViewModelTest : public QObject {
    Q_OBJECT

private slots:
    // Ownership at both ends: load must not keep a view of the caller's buffer, and fetch must
    // stay within the one it is given.
    void loadTakesACopyAndFetchCopiesWhatFits() {
        auto source = Counting(64);
        HexEditState state;
        state.load(source);
        source[0] = std::byte{0xEE};
        QCOMPARE(state.model().byteAt(0), std::uint8_t{0});

        std::vector<std::byte> small(10, std::byte{0x77});
        // The result is the model's size, not the number of bytes copied, so a caller with room
        // for 10 learns that 64 exist.
        QCOMPARE(state.fetch(small), std::uint64_t{64});
        QCOMPARE(small, Counting(10));
        std::vector<std::byte> large(100, std::byte{0x77});
        QCOMPARE(state.fetch(large), std::uint64_t{64});
        QCOMPARE(std::vector<std::byte>(large.begin(), large.begin() + 64), Counting(64));
        // The filler value shows that fetch leaves the space after the last byte alone.
        QCOMPARE(large[64], std::byte{0x77});

        HexEditState empty;
        // An empty state reports 0 and does not touch the buffer, which still holds the ten bytes
        // fetched above.
        QCOMPARE(empty.fetch(small), std::uint64_t{0});
        QCOMPARE(small, Counting(10));
    }

    void loadPutsTheCaretFirstAndDropsSelectionAndEdits() {
        HexEditState state;
        state.load(Counting(64));
        state.setCaret(40, true, false);
        // The digit comes before the selection because typing drops a selection; in the other
        // order load would have none to clear.
        state.typeDigit('F');
        state.selectRange(3, 9);
        // Another length and another first value, so that the old content cannot pass for the new.
        state.load(Counting(32, 5));
        QCOMPARE(state.caret(), std::uint64_t{0});
        QVERIFY(!state.caretOnLowNibble());
        QVERIFY(!state.hasSelection());
        QVERIFY(!state.model().hasEdits());
        QVERIFY(!state.model().canUndo());
        QCOMPARE(state.model().size(), std::uint64_t{32});
    }

    void digitsReplaceHalfBytesAndMoveOn() {
        HexEditState state;
        state.load(Counting(4, 0x10)); // 10 11 12 13
        // From 10 11, 'a' gives A0, 'B' gives AB, and '7' turns 11 into 71. The caret then waits
        // on the low half of byte 1. Letters count in either case.
        for (const char c : {'a', 'B', '7'}) {
            QVERIFY(state.typeDigit(c));
        }
        QCOMPARE(Values(state), (std::vector<std::uint8_t>{0xAB, 0x71, 0x12, 0x13}));
        QCOMPARE(state.caret(), std::uint64_t{1});
        QVERIFY(state.caretOnLowNibble());
        QVERIFY(state.model().isEdited(0));
        QVERIFY(state.model().isEdited(1));
        QVERIFY(!state.model().isEdited(2));
        // Bytes are counted, not digits: three digits touched two bytes.
        QCOMPARE(state.model().editedCount(), std::uint64_t{2});

        // Anything but a hexadecimal digit changes nothing.
        for (const char c : {'g', ' ', 'x', '-'}) {
            QVERIFY(!state.typeDigit(c));
        }
        QCOMPARE(state.model().editedCount(), std::uint64_t{2});

        // The last digit of the last byte takes every further digit; nothing grows.
        state.setCaret(3, true, false);
        // At the end a digit is still accepted although the caret cannot advance: 13 becomes 11,
        // then 12, and the high half keeps its 1.
        QVERIFY(state.typeDigit('1'));
        QVERIFY(state.typeDigit('2'));
        QCOMPARE(state.caret(), std::uint64_t{3});
        QVERIFY(state.caretOnLowNibble());
        QCOMPARE(Values(state), (std::vector<std::uint8_t>{0xAB, 0x71, 0x12, 0x12}));
        QCOMPARE(state.model().size(), std::uint64_t{4});
    }

    void undoGoesBackToTheLoadedBytes() {
        HexEditState state;
        state.load(Counting(40));
        // Taken before the first edit, as the reference for the fully undone state.
        const auto loaded = Values(state);
        state.setCaret(20, false, false);
        // Fills byte 20 with FF and sets only the high half of byte 21, so undo also has to
        // restore a half-changed byte.
        for (const char c : {'F', 'F', 'E'}) {
            state.typeDigit(c);
        }
        state.setCaret(30, false, false);
        const std::uint8_t pasted[] = {1, 2, 3, 4, 5};
        state.paste(pasted);
        QVERIFY(state.model().hasEdits());

        // The five pasted bytes are a single step. One undo removes them all and returns the caret
        // to where the paste began, while the typed digits before it stay.
        QVERIFY(state.undo()); // the paste
        QCOMPARE(state.caret(), std::uint64_t{30});
        QVERIFY(!state.model().isEdited(30));
        QVERIFY(state.model().isEdited(20));
        // Runs until undo reports that nothing is left, so the test does not depend on how typed
        // digits are grouped into steps.
        while (state.undo()) {
        }
        QCOMPARE(Values(state), loaded);
        // Undo must take back the edit marks together with the values.
        QVERIFY(!state.model().hasEdits());
        QCOMPARE(state.caret(), std::uint64_t{20});
    }

    void pasteOverwritesFromTheCaretAndNeverGrows_data() {
        // Of 8 bytes, the number written is the smaller of the pasted length and 8 minus the
        // caret; the caret then moves by that number but stops at offset 7. Five bytes pasted at 6
        // write two, and 6 + 2 = 8 is held at 7.
        QTest::addColumn<std::uint64_t>("caret");
        QTest::addColumn<int>("pasted");
        QTest::addColumn<int>("written");
        QTest::addColumn<std::uint64_t>("caretAfter");
        QTest::newRow("inside") << std::uint64_t{2} << 3 << 3 << std::uint64_t{5};
        QTest::newRow("up to the end") << std::uint64_t{5} << 3 << 3 << std::uint64_t{7};
        QTest::newRow("past the end") << std::uint64_t{6} << 5 << 2 << std::uint64_t{7};
        QTest::newRow("on the last byte") << std::uint64_t{7} << 4 << 1 << std::uint64_t{7};
    }
    void pasteOverwritesFromTheCaretAndNeverGrows() {
        QFETCH(std::uint64_t, caret);
        QFETCH(int, pasted);
        QFETCH(int, written);
        QFETCH(std::uint64_t, caretAfter);
        HexEditState state;
        state.load(Counting(8));
        state.setCaret(caret, true, false);
        // The selection runs from 0 up to the caret, so a paste that started at the selection's
        // beginning would put its bytes at 0 and fail the loop below.
        state.selectRange(0, caret);
        // 0xEE does not occur among the loaded values 0 to 7, so an overwritten byte cannot be
        // mistaken for an old one.
        const std::vector<std::uint8_t> bytes(static_cast<std::size_t>(pasted), 0xEE);
        QCOMPARE(state.paste(bytes), static_cast<std::uint64_t>(written));
        QCOMPARE(state.model().size(), std::uint64_t{8});
        QCOMPARE(state.caret(), caretAfter);
        QVERIFY(!state.hasSelection());
        for (std::uint64_t i = 0; i < 8; ++i) {
            // Values and edit marks must change for exactly the written bytes, neither before the
            // caret nor after the last one.
            const bool over = i >= caret && i < caret + static_cast<std::uint64_t>(written);
            QCOMPARE(state.model().byteAt(i), over ? std::uint8_t{0xEE} : std::uint8_t(i));
            QCOMPARE(state.model().isEdited(i), over);
        }
    }

    // 100 bytes: rows 0 to 5 full, row 6 holds 96 to 99.
    void caretMoves_data() {
        QTest::addColumn<std::uint64_t>("from");
        QTest::addColumn<HexMove>("move");
        QTest::addColumn<std::uint64_t>("pageRows");
        QTest::addColumn<std::uint64_t>("to");
        QTest::newRow("left") << std::uint64_t{5} << HexMove::Left << std::uint64_t{1}
                              << std::uint64_t{4};
        QTest::newRow("left at 0")
            << std::uint64_t{0} << HexMove::Left << std::uint64_t{1} << std::uint64_t{0};
        QTest::newRow("right") << std::uint64_t{15} << HexMove::Right << std::uint64_t{1}
                               << std::uint64_t{16};
        QTest::newRow("right at the end")
            << std::uint64_t{99} << HexMove::Right << std::uint64_t{1} << std::uint64_t{99};
        QTest::newRow("up") << std::uint64_t{37} << HexMove::Up << std::uint64_t{1}
                            << std::uint64_t{21};
        // With no row above, the caret stays at its offset and does not jump to 0.
        QTest::newRow("up in row 0")
            << std::uint64_t{5} << HexMove::Up << std::uint64_t{1} << std::uint64_t{5};
        QTest::newRow("down") << std::uint64_t{37} << HexMove::Down << std::uint64_t{1}
                              << std::uint64_t{53};
        // 90 is column 10 of row 5; the same column of row 6 would be 106, which does not exist,
        // so the last byte is taken.
        QTest::newRow("down into the short row")
            << std::uint64_t{90} << HexMove::Down << std::uint64_t{1} << std::uint64_t{99};
        // Already in the last row, the caret stays at 97 and is not pulled to the last byte.
        QTest::newRow("down in the last row")
            << std::uint64_t{97} << HexMove::Down << std::uint64_t{1} << std::uint64_t{97};
        QTest::newRow("page down")
            << std::uint64_t{3} << HexMove::PageDown << std::uint64_t{2} << std::uint64_t{35};
        // 82 is row 5, column 2. Two rows down would be row 7, so the move is held at row 6 and
        // keeps its column: 96 + 2 = 98.
        QTest::newRow("page down near the end")
            << std::uint64_t{82} << HexMove::PageDown << std::uint64_t{2} << std::uint64_t{98};
        // 75 is row 4, column 11. Row 6 exists but its column 11 would be 107, so the caret falls
        // back to 99.
        QTest::newRow("page down to a missing column")
            << std::uint64_t{75} << HexMove::PageDown << std::uint64_t{2} << std::uint64_t{99};
        QTest::newRow("page up") << std::uint64_t{70} << HexMove::PageUp << std::uint64_t{3}
                                 << std::uint64_t{22};
        // 20 is row 1, column 4; the move stops at row 0 and keeps the column.
        QTest::newRow("page up near the start")
            << std::uint64_t{20} << HexMove::PageUp << std::uint64_t{2} << std::uint64_t{4};
        QTest::newRow("home") << std::uint64_t{37} << HexMove::RowStart << std::uint64_t{1}
                              << std::uint64_t{32};
        QTest::newRow("end") << std::uint64_t{37} << HexMove::RowEnd << std::uint64_t{1}
                             << std::uint64_t{47};
        // A full row would end at 111; the short one ends with the data.
        QTest::newRow("end of the short row")
            << std::uint64_t{97} << HexMove::RowEnd << std::uint64_t{1} << std::uint64_t{99};
        QTest::newRow("ctrl+home")
            << std::uint64_t{77} << HexMove::First << std::uint64_t{1} << std::uint64_t{0};
        QTest::newRow("ctrl+end") << std::uint64_t{7} << HexMove::Last << std::uint64_t{1}
                                  << std::uint64_t{99};
    }
    void caretMoves() {
        QFETCH(std::uint64_t, from);
        QFETCH(HexMove, move);
        QFETCH(std::uint64_t, pageRows);
        QFETCH(std::uint64_t, to);
        HexEditState state;
        state.load(Counting(100));
        // Starts on the low half, so the check below shows that a move returns the caret to the
        // high half, even where the offset stays the same.
        state.setCaret(from, true, false);
        state.move(move, false, pageRows);
        QCOMPARE(state.caret(), to);
        QVERIFY(!state.caretOnLowNibble());
        QVERIFY(!state.hasSelection());
    }

    void selectionBounds() {
        HexEditState state;
        state.load(Counting(100));
        QCOMPARE(state.selection(), std::nullopt);

        // Sets the anchor at 5; the extending moves that follow shift only the other end.
        state.setCaret(5, false, false);
        state.move(HexMove::Right, true);
        // Both ends of a range are included, so 5 to 6 is two bytes.
        QCOMPARE(state.selection(), (HexRange{5, 6}));
        state.move(HexMove::Left, true);
        // Back on the anchor, the selection is the single anchor byte and not empty; only a move
        // without extending removes it.
        QCOMPARE(state.selection(), (HexRange{5, 5}));
        QCOMPARE(state.selection()->length(), std::uint64_t{1});
        state.move(HexMove::Left, true);
        // Past the anchor the ends swap, and the anchor byte stays selected.
        QCOMPARE(state.selection(), (HexRange{4, 5}));
        state.move(HexMove::Last, true);
        // Crossing back over the anchor drops byte 4 again.
        QCOMPARE(state.selection(), (HexRange{5, 99}));
        state.move(HexMove::Up, false);
        QCOMPARE(state.selection(), std::nullopt);

        state.selectRange(40, 12);
        // The ends are put in ascending order, and 12 to 40 inclusive makes 29 bytes.
        QCOMPARE(state.selection(), (HexRange{12, 40}));
        QCOMPARE(state.selectedBytes().size(), std::size_t{29});
        QCOMPARE(state.selectedBytes().front(), std::uint8_t{12});
        QCOMPARE(state.selectedBytes().back(), std::uint8_t{40});
        // A click with Shift grows the selection from its anchor.
        state.setCaret(60, false, true);
        // The anchor is 40, the first argument of selectRange, so bytes 12 to 39 leave the
        // selection.
        QCOMPARE(state.selection(), (HexRange{40, 60}));

        state.selectAll();
        QCOMPARE(state.selection(), (HexRange{0, 99}));
        QVERIFY(state.typeDigit('0')); // typing drops the selection
        QCOMPARE(state.selection(), std::nullopt);

        HexEditState empty;
        // An empty state has no byte to select, so there is still no range.
        empty.selectAll();
        QCOMPARE(empty.selection(), std::nullopt);
    }

    void rowsAndColumnsOfOffsets() {
        HexLayout layout = TestLayout(4u << 20, false);
        // Rows hold 16 bytes and a started row counts as a whole one: 4194304 / 16 = 262144, while
        // 17 bytes need two rows.
        QCOMPARE(layout.rowCount(), std::uint64_t{262144});
        QCOMPARE(TestLayout(0, false).rowCount(), std::uint64_t{0});
        QCOMPARE(TestLayout(16, false).rowCount(), std::uint64_t{1});
        QCOMPARE(TestLayout(17, false).rowCount(), std::uint64_t{2});
        QCOMPARE(HexLayout::rowOf(0x3FFFFF), std::uint64_t{0x3FFFF});
        QCOMPARE(HexLayout::columnOf(0x3FFFFF), 15);
        QCOMPARE(layout.offsetAt(262143, 15), std::optional<std::uint64_t>(0x3FFFFF));
        // Three ways to miss: a row past the last, a column past 15, and a column the short last
        // row lacks. With 20 bytes, row 1 holds offsets 16 to 19, so column 4 is already outside.
        QCOMPARE(layout.offsetAt(262144, 0), std::nullopt);
        QCOMPARE(layout.offsetAt(0, 16), std::nullopt);
        QCOMPARE(TestLayout(20, false).offsetAt(1, 4), std::nullopt);

        // Offsets past 4 GiB stay exact.
        HexLayout large = TestLayout(std::uint64_t{6} << 30, false);
        // The row number fits in 32 bits but the offset does not; narrowed arithmetic would wrap 5
        // GiB + 3 to 1 GiB + 3.
        QCOMPARE(large.offsetAt((std::uint64_t{5} << 30) / 16, 3),
                 std::optional<std::uint64_t>((std::uint64_t{5} << 30) + 3));
        QCOMPARE(large.rowCount(), (std::uint64_t{6} << 30) / 16);
    }

    void columnsSitWhereTheDiagramShows() {
        const HexLayout layout = TestLayout(64, true);
        QCOMPARE(layout.addressX(), 5);
        QCOMPARE(layout.hexX(), 105);
        // A byte takes three characters, two digits and a blank: 105 + 30 = 135. From byte 8 on,
        // one more blank is added, 105 + 240 + 10 = 355. The second digit of byte 15 is at 105 +
        // 450 + 10 + 10 = 575.
        QCOMPARE(layout.hexByteX(1), 135);
        QCOMPARE(layout.hexByteX(8), 355); // after the group blank
        QCOMPARE(layout.hexByteX(15, 1), 575);
        QCOMPARE(layout.asciiX(), 605);
        // Sixteen ASCII characters of 10 pixels plus the right margin. Without them the hex column
        // ends the content after 48 characters: 32 digits, 15 blanks and the group blank.
        QCOMPARE(layout.contentWidth(), 605 + 160 + 5);
        QCOMPARE(TestLayout(64, false).contentWidth(), 105 + 480 + 5);
        HexLayout noAddress = TestLayout(64, false);
        noAddress.setAddressVisible(false);
        // With the address hidden, the hex column moves up to the left margin.
        QCOMPARE(noAddress.hexX(), 5);
    }

    void bytesForAPoint_data() {
        QTest::addColumn<int>("x");
        QTest::addColumn<std::uint64_t>("row");
        QTest::addColumn<std::uint64_t>("offset");
        QTest::addColumn<bool>("low");
        QTest::addColumn<HexLayout::Area>("area");
        using A = HexLayout::Area;
        // Byte 0 has its digits from 105 and from 115, so 119 falls on the low half.
        QTest::newRow("first digit")
            << 105 << std::uint64_t{0} << std::uint64_t{0} << false << A::Hex;
        QTest::newRow("second digit")
            << 119 << std::uint64_t{0} << std::uint64_t{0} << true << A::Hex;
        // A blank belongs to the byte on its right, as its first digit; the same holds for the
        // group blank in the next case, where row 2 gives 32 + 8 = 40.
        QTest::newRow("blank after a byte")
            << 125 << std::uint64_t{0} << std::uint64_t{1} << false << A::Hex;
        QTest::newRow("group blank")
            << 345 << std::uint64_t{2} << std::uint64_t{40} << false << A::Hex;
        QTest::newRow("byte 8") << 355 << std::uint64_t{1} << std::uint64_t{24} << false << A::Hex;
        QTest::newRow("byte 8, second digit")
            << 365 << std::uint64_t{1} << std::uint64_t{24} << true << A::Hex;
        // The space from 585 to 605 between the columns is divided: 590 still means the last hex
        // digit of the row, whereas 596 means its first ASCII character.
        QTest::newRow("right of the hex column")
            << 590 << std::uint64_t{0} << std::uint64_t{15} << true << A::Hex;
        // The address column and the margin beside it both stand for the first byte of the row,
        // here 3 x 16 = 48.
        QTest::newRow("address") << 40 << std::uint64_t{3} << std::uint64_t{48} << false
                                 << A::Address;
        QTest::newRow("left margin")
            << 0 << std::uint64_t{1} << std::uint64_t{16} << false << A::Address;
        QTest::newRow("ascii first")
            << 605 << std::uint64_t{1} << std::uint64_t{16} << false << A::Ascii;
        QTest::newRow("ascii gap")
            << 596 << std::uint64_t{1} << std::uint64_t{16} << false << A::Ascii;
        // (755 - 605) / 10 is column 15, and 2 x 16 + 15 = 47. Farther right the column stays 15.
        QTest::newRow("ascii last")
            << 755 << std::uint64_t{2} << std::uint64_t{47} << false << A::Ascii;
        QTest::newRow("past the ascii column")
            << 2000 << std::uint64_t{2} << std::uint64_t{47} << false << A::Ascii;
        // Byte 8 of row 6 would be 104. The hit goes to the last byte, 99, on its low half.
        QTest::newRow("short last row")
            << 355 << std::uint64_t{6} << std::uint64_t{99} << true << A::Hex;
        // A row below the data is held at the last one, whose first byte is 96.
        QTest::newRow("below the last row")
            << 105 << std::uint64_t{50} << std::uint64_t{96} << false << A::Hex;
    }
    void bytesForAPoint() {
        QFETCH(int, x);
        QFETCH(std::uint64_t, row);
        QFETCH(std::uint64_t, offset);
        QFETCH(bool, low);
        QFETCH(HexLayout::Area, area);
        // The row is passed in as a number; turning a vertical pixel position into a row is left
        // to the caller.
        const auto hit = TestLayout(100, true).hitTest(x, row);
        QVERIFY(hit.has_value());
        QCOMPARE(hit->offset, offset);
        QCOMPARE(hit->lowNibble, low);
        QCOMPARE(hit->area, area);
    }

    void aPointWithoutTheAsciiColumnIsInTheHexColumn() {
        // At 700 pixels the ASCII column would be hit if it were shown; hidden, the point counts
        // as right of the hex digits.
        const auto hit = TestLayout(100, false).hitTest(700, 0);
        QVERIFY(hit.has_value());
        QCOMPARE(hit->area, HexLayout::Area::Hex);
        QCOMPARE(hit->offset, std::uint64_t{15});
        // No bytes means no nearest byte to settle on, so this is the case with no hit at all.
        QCOMPARE(TestLayout(0, true).hitTest(105, 0), std::nullopt);
    }

    void rowsOfAViewport() {
        const HexLayout layout = TestLayout(4u << 20, false);
        const auto top = layout.visibleRows(0, 100);
        QCOMPARE(top.first, std::uint64_t{0});
        QCOMPARE(top.count, std::uint64_t{5});
        QCOMPARE(layout.visibleRows(0, 101).count, std::uint64_t{6}); // a cut-off row counts
        // The viewport has room for five rows, but only 262142 and 262143 remain, so the count
        // must not reach past the data.
        QCOMPARE(layout.visibleRows(262142, 100).count, std::uint64_t{2});
        // A page counts whole rows only, unlike visibleRows, so the cut-off sixth row is left out.
        QCOMPARE(layout.pageRows(101), std::uint64_t{5});
        // Not even one row fits in 5 pixels; the minimum of 1 keeps a page move from standing
        // still.
        QCOMPARE(layout.pageRows(5), std::uint64_t{1});
        // 262144 rows less the 5 that fit, which puts the last row at the bottom of the view.
        QCOMPARE(layout.lastFirstRow(100), std::uint64_t{262139});
        // Three rows fit in a view of five; the unsigned difference must stop at 0 and not wrap
        // around.
        QCOMPARE(TestLayout(48, false).lastFirstRow(100), std::uint64_t{0});
    }

    void clipboardText() {
        using quilvorn::gui::FormatHexText;
        using quilvorn::gui::ParseHexText;
        using Bytes = std::vector<std::uint8_t>;
        QCOMPARE(ParseHexText("41 42 0a"), std::optional<Bytes>(Bytes{0x41, 0x42, 0x0A}));
        // Whitespace, line breaks included, may separate bytes but is not required between them.
        QCOMPARE(ParseHexText(" 4142\nFf "), std::optional<Bytes>(Bytes{0x41, 0x42, 0xFF}));
        // Half a byte at the end refuses the whole text; the complete pair before it is not
        // returned.
        QCOMPARE(ParseHexText("414"), std::nullopt);
        // The digits of one byte may not be separated, so this is not read as 41.
        QCOMPARE(ParseHexText("4 1"), std::nullopt);
        QCOMPARE(ParseHexText("Hello"), std::nullopt);
        // Blanks alone yield no value, which differs from an empty list of bytes.
        QCOMPARE(ParseHexText("  "), std::nullopt);
        const Bytes bytes{0x00, 0xAB, 0x7F};
        QCOMPARE(FormatHexText(bytes), std::string("00 AB 7F"));
        // Copied text must paste back as the same bytes.
        QCOMPARE(ParseHexText(FormatHexText(bytes)), std::optional<Bytes>(bytes));
    }

    void piecesAndTheirPercentages_data() {
        QTest::addColumn<quint64>("total");
        QTest::addColumn<std::vector<int>>("percentages");
        // A piece is 512 KiB, two to the MiB. The percentage is the share finished before the
        // piece starts, rounded down: the second of eight gives 12.5, shown as 12. For the same
        // reason 100 does not appear.
        QTest::newRow("1 MiB") << quint64{1} << std::vector<int>{0, 50};
        QTest::newRow("2 MiB") << quint64{2} << std::vector<int>{0, 25, 50, 75};
        QTest::newRow("4 MiB") << quint64{4} << std::vector<int>{0, 12, 25, 37, 50, 62, 75, 87};
    }
    void piecesAndTheirPercentages() {
        QFETCH(quint64, total);
        QFETCH(std::vector<int>, percentages);
        std::vector<int> shown;
        std::vector<std::pair<std::uint64_t, std::size_t>> pieces;
        QVERIFY(quilvorn::gui::TransferInPieces(
            total << 20, [&](int percent) { shown.push_back(percent); },
            [&](std::uint64_t offset, std::size_t length) {
                pieces.emplace_back(offset, length);
                return true;
            }));
        QCOMPARE(shown, percentages);
        QCOMPARE(pieces.size(), percentages.size());
        for (std::size_t i = 0; i < pieces.size(); ++i) {
            // Pieces must follow each other without gap or overlap, starting at 0.
            QCOMPARE(pieces[i].first, i * quilvorn::gui::kPieceBytes);
            QCOMPARE(pieces[i].second, quilvorn::gui::kPieceBytes);
        }
    }

    void aSelectionEndsInAShortPiece() {
        std::vector<int> shown;
        std::vector<std::size_t> lengths;
        QVERIFY(quilvorn::gui::TransferInPieces(
            1'300'000, [&](int percent) { shown.push_back(percent); },
            [&](std::uint64_t, std::size_t length) {
                lengths.push_back(length);
                return true;
            }));
        // 524288 of 1300000 is 40.3 percent and 1048576 is 80.7, both rounded down; the last piece
        // takes the remaining 251424 bytes.
        QCOMPARE(shown, (std::vector<int>{0, 40, 80}));
        QCOMPARE(lengths, (std::vector<std::size_t>{524288, 524288, 251424}));
    }

    void theFirstFailedPieceEndsTheTransfer() {
        int calls = 0;
        std::vector<int> shown;
        QVERIFY(!quilvorn::gui::TransferInPieces(
            4u << 20, [&](int percent) { shown.push_back(percent); },
            [&](std::uint64_t, std::size_t) { return ++calls < 3; }));
        QCOMPARE(calls, 3);
        // The percentage is reported ahead of its piece, so the third value appears although that
        // piece fails, and nothing is reported afterwards.
        QCOMPARE(shown, (std::vector<int>{0, 12, 25}));
    }

    // A watched transfer ends before its next piece once asked to stop, and counts what moved.
    void aStopEndsTheTransferBeforeTheNextPiece() {
        quilvorn::gui::TransferGauge gauge;
        int calls = 0;
        QVERIFY(!quilvorn::gui::TransferInPieces(
            4u << 20, gauge, [](int) {},
            [&](std::uint64_t, std::size_t) {
                if (++calls == 2) {
                    // Asks for the stop from inside the second piece, which still completes and is
                    // counted.
                    gauge.stop.store(true);
                }
                return true;
            }));
        // The result is false although no piece failed, because the transfer is incomplete; two of
        // eight pieces moved, 1 MiB in all.
        QCOMPARE(calls, 2);
        QCOMPARE(gauge.moved.load(), std::uint64_t{2 * quilvorn::gui::kPieceBytes});
    }

    void positionLabel_data() {
        QTest::addColumn<int>("position");
        QTest::addColumn<int>("size");
        QTest::addColumn<QString>("label");
        // The position is padded with blanks to five characters, and the base is the position in
        // bytes as at least ten hexadecimal digits: 16 MiB is 1000000h.
        QTest::newRow("start") << 0 << 1910 << "    0/1910MB, Base:0000000000h";
        QTest::newRow("16 MiB") << 16 << 1910 << "   16/1910MB, Base:0001000000h";
        // 4096 MiB is 2 to the power 32 bytes, so the base needs more than 32 bits.
        QTest::newRow("4096 MiB") << 4096 << 7500 << " 4096/7500MB, Base:0100000000h";
        // A size of -1 is printed as it stands.
        QTest::newRow("no drive") << 0 << -1 << "    0/-1MB, Base:0000000000h";
        // Both widths are minimums: seven position digits and eleven base digits appear in full,
        // with nothing cut off.
        QTest::newRow("past 1 TiB") << 1048576 << 2000000 << "1048576/2000000MB, Base:10000000000h";
    }
    void positionLabel() {
        QFETCH(int, position);
        QFETCH(int, size);
        QFETCH(QString, label);
        QCOMPARE(quilvorn::gui::PositionText(position, size), label);
    }
};

// Nothing here needs a widget or an event loop, so no application object is created.
QTEST_APPLESS_MAIN(HexViewModelTest)
#include "hex_view_model_test.moc"
