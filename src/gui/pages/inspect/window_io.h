#pragma once

// The Inspect page's transfers as work for a thread of their own (gui/background_task.h): each
// opens what it needs, moves the bytes in pieces of kPieceBytes and returns what happened; the
// page logs it on the window thread. Between pieces the work tells how far it got (Report) and
// ends early when asked to stop (a card that went silent).

#include "gui/pages/inspect/piece_transfer.h"
#include "storage/aligned_buffer.h"
#include "storage/io_error.h"
#include "storage/raw_write_rule.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace quilvorn::gui {

// How a transfer tells the page its progress: a new progress window (phase, with its text) or
// the percentage of the current one.
struct TransferReport {
    std::function<void(const char* text)> phase;
    std::function<void(int percent)> percent;
};

enum class WindowFailure {
    None,
    EmptyDrive, // the medium shows no size (refusal says when the system refused it)
    PastEnd,    // the window starts past the medium's end, or no longer ends where it did
    Unmount,    // a file system stayed mounted (clearance says which)
    Open,       // openError says why
    Read,
    Write,
    ReadBack, // written, but not read back to check
};

struct WindowIo {
    WindowFailure failure = WindowFailure::None;
    std::optional<storage::IoError> refusal;
    storage::IoError openError;
    storage::WriteClearance clearance;
    std::uint64_t length = 0;
    // The bytes read (or written and read back); shared, to travel to the window thread.
    std::shared_ptr<storage::AlignedBuffer> bytes;
};

// Reads the window of up to listLength bytes at base from drive, cut where the medium ends.
WindowIo ReadWindowOf(const std::string& drive, std::uint64_t base, std::uint64_t listLength,
                      TransferGauge& gauge, const TransferReport& report);

// Clears the medium for a raw write (unmounting its file systems), writes bytes at base when
// a window of listLength there is still bytes->size() long, and reads it back into bytes.
WindowIo WriteWindowOf(const std::string& drive, std::uint64_t base, std::uint64_t listLength,
                       std::shared_ptr<storage::AlignedBuffer> bytes, TransferGauge& gauge,
                       const TransferReport& report);

// The window's length at base on a medium of sizeBytes: listLength, cut where it ends; 0 when
// the window starts past it.
std::uint64_t WindowLengthOn(std::uint64_t sizeBytes, std::uint64_t base, std::uint64_t listLength);

} // namespace quilvorn::gui
