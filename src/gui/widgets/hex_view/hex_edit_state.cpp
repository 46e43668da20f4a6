/*
 * Turns caret moves, typed digits, pastes and undo into changes of one byte model, one caret and
 * one optional anchor. No selection is stored: it is worked out from anchor and caret when asked
 * for, so moving either changes it. Every path that sets the caret keeps it on an existing byte,
 * or at 0 when there are none, which lets edits use it unchecked. The two free functions at the
 * end convert between bytes and clipboard text.
 */
#include "gui/widgets/hex_view/hex_edit_state.h"

#include <algorithm>

namespace quilvorn::gui {

namespace {

int DigitValue(char character) {
    if (character >= '0' && character <= '9') {
        return character - '0';
    }
    if (character >= 'a' && character <= 'f') {
        return character - 'a' + 10;
    }
    if (character >= 'A' && character <= 'F') {
        return character - 'A' + 10;
    }
    return -1;
}

bool IsBlank(char character) {
    return character == ' ' || character == '\t' || character == '\n' || character == '\r';
}

} // namespace

void HexEditState::load(std::span<const std::byte> bytes) {
    m_model.load(bytes);
    m_caret = 0;
    m_lowNibble = false;
    m_anchor.reset();
}

// An anchor on the caret's own byte still selects that one byte, so a range is never empty. The
// caret may lie before the anchor, hence the min and max.
std::optional<HexRange> HexEditState::selection() const {
    if (!m_anchor || m_model.empty()) {
        return std::nullopt;
    }
    return HexRange{std::min(*m_anchor, m_caret), std::max(*m_anchor, m_caret)};
}

void HexEditState::move(HexMove move, bool extend, std::uint64_t pageRows) {
    if (m_model.empty()) {
        return;
    }
    const std::uint64_t row = kBytesPerRow;
    const std::uint64_t page = std::max<std::uint64_t>(1, pageRows) * row;
    const std::uint64_t last = lastByte();
    std::uint64_t to = m_caret;
    switch (move) {
    case HexMove::Left:
        to = m_caret > 0 ? m_caret - 1 : 0;
        break;
    case HexMove::Right:
        to = std::min(last, m_caret + 1);
        break;
    case HexMove::Up:
        // In the top row the caret stays where it is instead of jumping to byte 0.
        to = m_caret >= row ? m_caret - row : m_caret;
        break;
    // With 20 bytes, Down from 10 gives min(19, 26) = 19; from 17, already in the last row, the
    // caret stays.
    case HexMove::Down:
        // The last row may be short: a column it lacks takes its last byte.
        to = m_caret / row < last / row ? std::min(last, m_caret + row) : m_caret;
        break;
    case HexMove::PageUp:
        // With less than a page above, the caret goes to the top row in its own column: from 35
        // with a page of 64 to 35 % 16 = 3.
        to = m_caret >= page ? m_caret - page : m_caret % row;
        break;
    case HexMove::PageDown:
        // Otherwise the last row, same column if it has one: with 100 bytes and a page of 32, from
        // 90 the target 96 + 10 = 106 is cut to 99.
        to = last - m_caret >= page ? m_caret + page
                                    : std::min(last, (last / row) * row + m_caret % row);
        break;
    case HexMove::RowStart:
        to = m_caret - m_caret % row;
        break;
    case HexMove::RowEnd:
        to = std::min(last, m_caret - m_caret % row + row - 1);
        break;
    case HexMove::First:
        to = 0;
        break;
    case HexMove::Last:
        to = last;
        break;
    }
    setCaret(to, false, extend);
}

void HexEditState::setCaret(std::uint64_t offset, bool lowNibble, bool extend) {
    if (m_model.empty()) {
        return;
    }
    // Must come before the caret moves, so that the byte it leaves is the fixed end. An anchor
    // already set stays, and repeated extending grows one selection.
    if (extend && !m_anchor) {
        m_anchor = m_caret;
    } else if (!extend) {
        m_anchor.reset();
    }
    m_caret = std::min(offset, lastByte());
    m_lowNibble = lowNibble;
}

void HexEditState::selectRange(std::uint64_t anchor, std::uint64_t offset) {
    if (m_model.empty()) {
        return;
    }
    m_anchor = std::min(anchor, lastByte());
    m_caret = std::min(offset, lastByte());
    m_lowNibble = false;
}

void HexEditState::selectAll() {
    selectRange(0, lastByte());
}

bool HexEditState::typeDigit(char character) {
    const int digit = DigitValue(character);
    if (digit < 0 || m_model.empty()) {
        return false;
    }
    m_anchor.reset();
    // Typing 4 and then 1 over 00 gives 40, then 41, and only the second digit moves the caret to
    // the next byte.
    m_model.setNibble(m_caret, !m_lowNibble, static_cast<std::uint8_t>(digit));
    if (!m_lowNibble) {
        m_lowNibble = true;
    } else if (m_caret < lastByte()) {
        ++m_caret;
        m_lowNibble = false;
    }
    return true;
}

std::uint64_t HexEditState::paste(std::span<const std::uint8_t> bytes) {
    if (m_model.empty()) {
        return 0;
    }
    m_anchor.reset();
    const std::uint64_t written = m_model.overwrite(m_caret, bytes);
    // After a paste that reaches the end, the sum is one past the last byte and is cut back. With
    // nothing to write the caret's byte stays, though the selection is gone.
    m_caret = std::min(lastByte(), m_caret + written);
    m_lowNibble = false;
    return written;
}

bool HexEditState::undo() {
    const auto offset = m_model.undo();
    if (!offset) {
        return false;
    }
    m_anchor.reset();
    m_caret = std::min(*offset, lastByte());
    // The caret returns to the first digit even when the step taken back was a second digit.
    m_lowNibble = false;
    return true;
}

std::vector<std::uint8_t> HexEditState::selectedBytes() const {
    const auto range = selection();
    if (!range) {
        return {};
    }
    const auto bytes = m_model.bytes();
    // The range includes its last byte but the end iterator does not: 2 to 4 copies up to 5, three
    // bytes.
    return {bytes.begin() + static_cast<std::ptrdiff_t>(range->first),
            bytes.begin() + static_cast<std::ptrdiff_t>(range->last + 1)};
}

std::optional<std::vector<std::uint8_t>> ParseHexText(std::string_view text) {
    std::vector<std::uint8_t> bytes;
    std::size_t i = 0;
    while (i < text.size()) {
        if (IsBlank(text[i])) {
            ++i;
            continue;
        }
        // A digit without a partner refuses the whole text, as in "414". "4 1" fails below, since
        // a blank may not split a pair.
        if (i + 1 >= text.size()) {
            return std::nullopt;
        }
        const int high = DigitValue(text[i]);
        const int low = DigitValue(text[i + 1]);
        if (high < 0 || low < 0) {
            return std::nullopt;
        }
        bytes.push_back(static_cast<std::uint8_t>(high << 4 | low));
        i += 2;
    }
    // Empty or blank text counts as no hex text, so a result always holds at least one byte.
    if (bytes.empty()) {
        return std::nullopt;
    }
    return bytes;
}

std::string FormatHexText(std::span<const std::uint8_t> bytes) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(bytes.size() * 3);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i != 0) {
            text.push_back(' ');
        }
        text.push_back(kDigits[bytes[i] >> 4]);
        text.push_back(kDigits[bytes[i] & 0x0F]);
    }
    return text;
}

} // namespace quilvorn::gui
