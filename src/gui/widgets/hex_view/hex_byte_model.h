#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace quilvorn::gui {

// The bytes a hex view shows: its own copy of what it was loaded with, the user's edits in
// that copy, which bytes were edited, and the edits to undo. No edit changes the length.
// Knows nothing of widgets, so every rule here is tested without a window.
class HexByteModel {
public:
    // Takes a copy; forgets every edit and the undo steps.
    void load(std::span<const std::byte> bytes);
    // Copies the smaller of dest's length and size() bytes, with the edits, into dest and
    // returns size() (0, copying nothing, when the model holds no bytes).
    [[nodiscard]] std::uint64_t fetch(std::span<std::byte> dest) const;

    [[nodiscard]] std::uint64_t size() const { return m_bytes.size(); }
    [[nodiscard]] bool empty() const { return m_bytes.empty(); }
    [[nodiscard]] std::uint8_t byteAt(std::uint64_t offset) const { return m_bytes[offset]; }
    [[nodiscard]] std::span<const std::uint8_t> bytes() const { return m_bytes; }
    // Whether the byte was changed since the last load (typed or pasted over, not undone).
    [[nodiscard]] bool isEdited(std::uint64_t offset) const;
    [[nodiscard]] bool hasEdits() const { return m_editedCount != 0; }
    [[nodiscard]] std::uint64_t editedCount() const { return m_editedCount; }

    // Replaces one half-byte (high: the first hexadecimal digit) with digit (0 to 15); false
    // when offset lies outside or the digit is not one.
    bool setNibble(std::uint64_t offset, bool high, std::uint8_t digit);
    // Overwrites from offset with as many of bytes as fit before the end; returns the number
    // written.
    std::uint64_t overwrite(std::uint64_t offset, std::span<const std::uint8_t> bytes);

    // Takes back the last edit step and returns the offset it began at; none when there is
    // no step left.
    std::optional<std::uint64_t> undo();
    [[nodiscard]] bool canUndo() const { return !m_undo.empty(); }

    // Bytes this model holds for its copy, its edit marks and its undo steps.
    [[nodiscard]] std::uint64_t memoryBytes() const;

private:
    // One edit step: the bytes and marks a range had before it.
    struct UndoStep {
        std::uint64_t offset = 0;
        std::vector<std::uint8_t> bytes;
        std::vector<bool> edited;
    };

    void setEdited(std::uint64_t offset, bool edited);
    void pushUndo(std::uint64_t offset, std::uint64_t length);

    std::vector<std::uint8_t> m_bytes;
    std::vector<std::uint64_t> m_edited; // one bit a byte, 64 bytes a word
    std::uint64_t m_editedCount = 0;
    std::vector<UndoStep> m_undo;
};

} // namespace quilvorn::gui
