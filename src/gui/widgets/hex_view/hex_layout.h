#pragma once

#include <cstdint>
#include <optional>

namespace quilvorn::gui {

// Where things are in a hex view, as plain arithmetic on byte offsets, rows and pixels, so it
// is tested without a widget. Each row shows 16 bytes:
//
//   00000010  41 42 43 44 45 46 47 48  49 4A 4B 4C 4D 4E 4F 50  ABCDEFGHIJKLMNOP
//   |address| |hex: "XX " per byte, one more blank after 8  | |ascii, if shown|
//
// x is counted in pixels from the left edge of the content (the margin included); rows from
// the first row of the content. Offsets are 64-bit and count from 0.
class HexLayout {
public:
    static constexpr int kBytesPerRow = 16;
    static constexpr int kAddressDigits = 8;

    enum class Area { Address, Hex, Ascii };

    // A byte under a point: which half of it in the hex column, and which column was hit.
    struct Hit {
        std::uint64_t offset = 0;
        bool lowNibble = false;
        Area area = Area::Hex;
    };

    // The rows a viewport shows: first and how many (the last may be cut off).
    struct RowSpan {
        std::uint64_t first = 0;
        std::uint64_t count = 0;
    };

    void setByteCount(std::uint64_t count) { m_byteCount = count; }
    // charWidth: the advance of one character of the (fixed-pitch) font; lineHeight: a row.
    void setCharMetrics(int charWidth, int lineHeight);
    void setAddressVisible(bool visible) { m_addressVisible = visible; }
    void setAsciiVisible(bool visible) { m_asciiVisible = visible; }

    [[nodiscard]] std::uint64_t byteCount() const { return m_byteCount; }
    [[nodiscard]] int charWidth() const { return m_charWidth; }
    [[nodiscard]] int lineHeight() const { return m_lineHeight; }
    [[nodiscard]] bool addressVisible() const { return m_addressVisible; }
    [[nodiscard]] bool asciiVisible() const { return m_asciiVisible; }

    [[nodiscard]] std::uint64_t rowCount() const;
    static std::uint64_t rowOf(std::uint64_t offset) { return offset / kBytesPerRow; }
    static int columnOf(std::uint64_t offset) { return static_cast<int>(offset % kBytesPerRow); }
    // The byte at row and column, or none past the last byte.
    [[nodiscard]] std::optional<std::uint64_t> offsetAt(std::uint64_t row, int column) const;

    [[nodiscard]] int margin() const { return m_charWidth / 2; }
    [[nodiscard]] int addressX() const { return margin(); }
    [[nodiscard]] int hexX() const;
    // Left edge of a byte's first hexadecimal digit (nibble 1: its second one).
    [[nodiscard]] int hexByteX(int column, int nibble = 0) const;
    [[nodiscard]] int asciiX() const;
    [[nodiscard]] int asciiByteX(int column) const { return asciiX() + column * m_charWidth; }
    // The whole width of a row, margins on both sides included.
    [[nodiscard]] int contentWidth() const;

    // The byte under x in row (clamped to the bytes there are), or none without bytes.
    [[nodiscard]] std::optional<Hit> hitTest(int x, std::uint64_t row) const;

    // Rows of a viewport viewportHeight pixels high whose top row is firstRow.
    [[nodiscard]] RowSpan visibleRows(std::uint64_t firstRow, int viewportHeight) const;
    // Rows that fit whole into viewportHeight (at least 1): a page for Page Up and Down.
    [[nodiscard]] std::uint64_t pageRows(int viewportHeight) const;
    // Largest first row that still fills a viewport (0 when everything fits).
    [[nodiscard]] std::uint64_t lastFirstRow(int viewportHeight) const;

private:
    // Character cells of the hex column before byte column c.
    static int hexCellOf(int column) { return 3 * column + (column >= 8 ? 1 : 0); }
    static constexpr int kHexCells = 3 * kBytesPerRow; // 16 x "XX " with the group blank
    static constexpr int kGapCells = 2;

    std::uint64_t m_byteCount = 0;
    int m_charWidth = 8;
    int m_lineHeight = 16;
    bool m_addressVisible = true;
    bool m_asciiVisible = false;
};

} // namespace quilvorn::gui
