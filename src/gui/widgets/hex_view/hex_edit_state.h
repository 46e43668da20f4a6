#pragma once

#include "gui/widgets/hex_view/hex_byte_model.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quilvorn::gui {

// The first and last byte of a selection, both included.
struct HexRange {
    std::uint64_t first = 0;
    std::uint64_t last = 0;

    [[nodiscard]] std::uint64_t length() const { return last - first + 1; }
    [[nodiscard]] bool contains(std::uint64_t offset) const {
        return offset >= first && offset <= last;
    }
    bool operator==(const HexRange&) const = default;
};

enum class HexMove { Left, Right, Up, Down, PageUp, PageDown, RowStart, RowEnd, First, Last };

// What a hex view edits, without the widget: the byte model, the caret (a byte and which of
// its two hexadecimal digits) and the selection. The selection runs from an anchor to the
// caret's byte, both included; moving with extend set grows it from where the caret was.
class HexEditState {
public:
    static constexpr int kBytesPerRow = 16;

    // Takes a copy of bytes; the caret goes to the first byte's first digit, no selection.
    void load(std::span<const std::byte> bytes);
    [[nodiscard]] const HexByteModel& model() const { return m_model; }
    [[nodiscard]] std::uint64_t fetch(std::span<std::byte> dest) const {
        return m_model.fetch(dest);
    }

    [[nodiscard]] std::uint64_t caret() const { return m_caret; }
    [[nodiscard]] bool caretOnLowNibble() const { return m_lowNibble; }
    [[nodiscard]] std::optional<HexRange> selection() const;
    [[nodiscard]] bool hasSelection() const { return m_anchor.has_value(); }
    // Where the selection began (the end that stays while it grows), or none.
    [[nodiscard]] std::optional<std::uint64_t> anchor() const { return m_anchor; }

    // Moves the caret by the key's rule (pageRows: rows of a page). Without extend the
    // selection is dropped; with it the selection runs from where it began to the new caret.
    void move(HexMove move, bool extend, std::uint64_t pageRows = 1);
    // Puts the caret on a byte (a click); extend as for move.
    void setCaret(std::uint64_t offset, bool lowNibble, bool extend);
    // Selects from anchor to offset, the caret on offset (a drag).
    void selectRange(std::uint64_t anchor, std::uint64_t offset);
    void selectAll();
    void clearSelection() { m_anchor.reset(); }

    // A hexadecimal digit typed at the caret replaces that half-byte and moves on by one
    // digit (staying on the last digit of the last byte); false for any other character.
    bool typeDigit(char character);
    // Overwrites from the caret's byte with as many of bytes as fit; the caret goes to the
    // byte after them (the last byte at the end). Returns the number written.
    std::uint64_t paste(std::span<const std::uint8_t> bytes);
    // Takes back the last edit step and puts the caret where it was made.
    bool undo();

    // The selected bytes, as they are now.
    [[nodiscard]] std::vector<std::uint8_t> selectedBytes() const;

private:
    [[nodiscard]] std::uint64_t lastByte() const {
        return m_model.empty() ? 0 : m_model.size() - 1;
    }

    HexByteModel m_model;
    std::uint64_t m_caret = 0;
    bool m_lowNibble = false;
    std::optional<std::uint64_t> m_anchor;
};

// Bytes from clipboard text: pairs of hexadecimal digits, blanks between them allowed ("41 42
// 0a"); none when the text is anything else.
std::optional<std::vector<std::uint8_t>> ParseHexText(std::string_view text);
// "41 42 0A": the bytes as pairs of uppercase digits with one blank between.
std::string FormatHexText(std::span<const std::uint8_t> bytes);

} // namespace quilvorn::gui
