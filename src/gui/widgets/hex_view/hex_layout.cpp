/*
 * Converts between byte offsets, rows and pixels for a row of address, hex and ascii columns. Each
 * x position builds on the one to its left, so hiding the address shifts everything after it, and
 * hitTest reverses the same sums. The results depend only on the byte count, the character size
 * and the two visibility flags, which the owner must keep up to date.
 */
#include "gui/widgets/hex_view/hex_layout.h"

#include <algorithm>

namespace quilvorn::gui {

void HexLayout::setCharMetrics(int charWidth, int lineHeight) {
    // Both values are divisors below, so neither may become 0.
    m_charWidth = std::max(1, charWidth);
    m_lineHeight = std::max(1, lineHeight);
}

std::uint64_t HexLayout::rowCount() const {
    // Rounds up: 33 bytes need 3 rows, 0 bytes none.
    return (m_byteCount + kBytesPerRow - 1) / kBytesPerRow;
}

std::optional<std::uint64_t> HexLayout::offsetAt(std::uint64_t row, int column) const {
    if (column < 0 || column >= kBytesPerRow) {
        return std::nullopt;
    }
    const std::uint64_t offset = row * kBytesPerRow + static_cast<std::uint64_t>(column);
    // The row is tested as well because the product of a huge row can wrap round to a small
    // offset.
    if (row >= rowCount() || offset >= m_byteCount) {
        return std::nullopt;
    }
    return offset;
}

int HexLayout::hexX() const {
    const int cells = m_addressVisible ? kAddressDigits + kGapCells : 0;
    return margin() + cells * m_charWidth;
}

int HexLayout::hexByteX(int column, int nibble) const {
    return hexX() + (hexCellOf(column) + nibble) * m_charWidth;
}

int HexLayout::asciiX() const {
    // The last byte's digits end at cell 3 * 15 + 1 + 2 = 48, so the ascii column starts two
    // blanks later, at cell 50.
    return hexX() + (kHexCells + kGapCells) * m_charWidth;
}

int HexLayout::contentWidth() const {
    const int right =
        m_asciiVisible ? asciiX() + kBytesPerRow * m_charWidth : hexX() + kHexCells * m_charWidth;
    return right + margin();
}

std::optional<HexLayout::Hit> HexLayout::hitTest(int x, std::uint64_t row) const {
    if (m_byteCount == 0) {
        return std::nullopt;
    }
    // Needs the test for no bytes above: rowCount() - 1 would wrap at 0 rows.
    row = std::min(row, rowCount() - 1);
    Hit hit;
    int column = 0;
    // The column boundary lies in the middle of the blanks between hex and ascii.
    const int asciiEdge = asciiX() - m_charWidth;
    if (m_asciiVisible && x >= asciiEdge) {
        hit.area = Area::Ascii;
        column = x < asciiX() ? 0 : (x - asciiX()) / m_charWidth;
    } else if (m_addressVisible && x < hexX() - m_charWidth) {
        // The column stays 0, so a hit on the address means the first byte of its row.
        hit.area = Area::Address;
    } else {
        hit.area = Area::Hex;
        const int cell = x < hexX() ? 0 : (x - hexX()) / m_charWidth;
        // Cells 0..23 hold bytes 0..7 ("XX "), cell 24 is the group blank, 25.. bytes 8..15.
        const int inGroup = cell < 24 ? cell : std::max(0, cell - 25);
        const int first = cell < 24 ? 0 : 8;
        column = first + inGroup / 3;
        // Cell 26 gives inGroup 1, the second digit of byte 8; cell 5 is the blank after byte 1
        // and goes to byte 2.
        switch (cell == 24 ? 2 : inGroup % 3) {
        case 1:
            hit.lowNibble = true;
            break;
        case 2: // the blank after a byte belongs to the next one
            column = cell == 24 ? 8 : column + 1;
            break;
        default:
            break;
        }
    }
    column = std::clamp(column, 0, kBytesPerRow - 1);
    if (hit.area == Area::Hex && column == kBytesPerRow - 1 &&
        x >= hexByteX(column) + 2 * m_charWidth) {
        hit.lowNibble = true; // right of the last byte: its second digit
    }
    const std::uint64_t offset = row * kBytesPerRow + static_cast<std::uint64_t>(column);
    if (offset >= m_byteCount) {
        // Beyond a short last row the last byte is taken: with 20 bytes, row 1 column 9 would be
        // 25 and becomes 19.
        hit.offset = m_byteCount - 1;
        hit.lowNibble = hit.area == Area::Hex;
    } else {
        hit.offset = offset;
    }
    if (hit.area != Area::Hex) {
        hit.lowNibble = false;
    }
    return hit;
}

HexLayout::RowSpan HexLayout::visibleRows(std::uint64_t firstRow, int viewportHeight) const {
    const std::uint64_t rows = rowCount();
    if (firstRow >= rows || viewportHeight <= 0) {
        return {std::min(firstRow, rows), 0};
    }
    // Rounded up to count a row cut off at the bottom: 100 pixels at 16 a row show 7.
    const auto shown =
        static_cast<std::uint64_t>((viewportHeight + m_lineHeight - 1) / m_lineHeight);
    return {firstRow, std::min(shown, rows - firstRow)};
}

std::uint64_t HexLayout::pageRows(int viewportHeight) const {
    return static_cast<std::uint64_t>(std::max(1, viewportHeight / m_lineHeight));
}

std::uint64_t HexLayout::lastFirstRow(int viewportHeight) const {
    const std::uint64_t rows = rowCount();
    const std::uint64_t page =
        static_cast<std::uint64_t>(std::max(0, viewportHeight / m_lineHeight));
    // Uses whole rows only, so the end can be scrolled fully into view: 40 rows with 6 whole ones
    // shown give 34.
    return rows > page ? rows - page : 0;
}

} // namespace quilvorn::gui
