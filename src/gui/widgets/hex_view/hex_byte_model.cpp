/*
 * Keeps an editable copy of a block of bytes with a bitmap of edited bytes, a running count of its
 * set bits and a stack of undo steps. Both kinds of edit take the same path: check the range, save
 * the old bytes and marks with pushUndo, write, then mark through setEdited. undo() puts the top
 * step back through that same setter. Bitmap and count agree because load() resets both and later
 * changes go through setEdited.
 */
#include "gui/widgets/hex_view/hex_byte_model.h"

#include <algorithm>
#include <cstring>

namespace quilvorn::gui {

void HexByteModel::load(std::span<const std::byte> bytes) {
    // New vectors of the exact size: a smaller window must not keep a larger one's memory.
    const auto* first = reinterpret_cast<const std::uint8_t*>(bytes.data());
    m_bytes = std::vector<std::uint8_t>(first, first + bytes.size());
    // Rounded up to whole words: 65 bytes take (65 + 63) / 64 = 2 words.
    m_edited = std::vector<std::uint64_t>((bytes.size() + 63) / 64, 0);
    m_editedCount = 0;
    m_undo.clear();
    m_undo.shrink_to_fit();
}

std::uint64_t HexByteModel::fetch(std::span<std::byte> dest) const {
    const std::size_t count = std::min(dest.size(), m_bytes.size());
    if (count != 0) {
        std::memcpy(dest.data(), m_bytes.data(), count);
    }
    return m_bytes.size();
}

bool HexByteModel::isEdited(std::uint64_t offset) const {
    return offset < m_bytes.size() && ((m_edited[offset / 64] >> (offset % 64)) & 1) != 0;
}

void HexByteModel::setEdited(std::uint64_t offset, bool edited) {
    if (isEdited(offset) == edited) {
        return;
    }
    // Only a mark that must change gets this far, so the flip gives the wanted value and the count
    // moves by exactly one, however often a byte is edited.
    m_edited[offset / 64] ^= std::uint64_t{1} << (offset % 64);
    m_editedCount = edited ? m_editedCount + 1 : m_editedCount - 1;
}

// Must run before the write, as it saves the present bytes and marks; the callers have already
// kept the range inside the model.
void HexByteModel::pushUndo(std::uint64_t offset, std::uint64_t length) {
    UndoStep step;
    step.offset = offset;
    step.bytes.assign(m_bytes.begin() + static_cast<std::ptrdiff_t>(offset),
                      m_bytes.begin() + static_cast<std::ptrdiff_t>(offset + length));
    step.edited.resize(length);
    for (std::uint64_t i = 0; i < length; ++i) {
        step.edited[i] = isEdited(offset + i);
    }
    m_undo.push_back(std::move(step));
}

bool HexByteModel::setNibble(std::uint64_t offset, bool high, std::uint8_t digit) {
    if (offset >= m_bytes.size() || digit > 0x0F) {
        return false;
    }
    // Each digit is a step of its own: undoing a fully typed byte takes two calls.
    pushUndo(offset, 1);
    std::uint8_t& byte = m_bytes[offset];
    byte = high ? static_cast<std::uint8_t>((byte & 0x0F) | (digit << 4))
                : static_cast<std::uint8_t>((byte & 0xF0) | digit);
    setEdited(offset, true);
    return true;
}

std::uint64_t HexByteModel::overwrite(std::uint64_t offset, std::span<const std::uint8_t> bytes) {
    if (offset >= m_bytes.size() || bytes.empty()) {
        return 0;
    }
    // Cut to the room left: 16 bytes at offset 250 of 256 write 6.
    const std::uint64_t count = std::min<std::uint64_t>(bytes.size(), m_bytes.size() - offset);
    pushUndo(offset, count);
    std::copy_n(bytes.begin(), count, m_bytes.begin() + static_cast<std::ptrdiff_t>(offset));
    for (std::uint64_t i = 0; i < count; ++i) {
        setEdited(offset + i, true);
    }
    return count;
}

std::optional<std::uint64_t> HexByteModel::undo() {
    if (m_undo.empty()) {
        return std::nullopt;
    }
    const UndoStep& step = m_undo.back();
    for (std::size_t i = 0; i < step.bytes.size(); ++i) {
        const std::uint64_t at = step.offset + i;
        m_bytes[at] = step.bytes[i];
        // The old mark comes back, not a cleared one: a byte typed over twice stays marked after
        // one undo.
        setEdited(at, step.edited[i]);
    }
    // Read before pop_back() destroys the step that the reference names.
    const std::uint64_t offset = step.offset;
    m_undo.pop_back();
    return offset;
}

std::uint64_t HexByteModel::memoryBytes() const {
    std::uint64_t total = m_bytes.capacity() + m_edited.capacity() * sizeof(std::uint64_t);
    for (const UndoStep& step : m_undo) {
        total += sizeof(UndoStep) + step.bytes.capacity() + step.edited.capacity() / 8;
    }
    return total;
}

} // namespace quilvorn::gui
