#include "gui/pages/inspect/window_io.h"

#include "gui/pages/inspect/inspect_texts.h"
#include "storage/device_access.h"
#include "storage/geometry.h"
#include "storage/raw_device.h"

#include <algorithm>

namespace quilvorn::gui {

namespace {

// Moves the window between device and buffer under a progress window with text.
bool Move(storage::BlockDevice& device, std::uint64_t base, std::span<std::byte> buffer, bool write,
          const char* text, TransferGauge& gauge, const TransferReport& report) {
    report.phase(text);
    return TransferInPieces(buffer.size(), gauge, report.percent,
                            [&](std::uint64_t offset, std::size_t length) {
                                const auto piece = buffer.subspan(offset, length);
                                const auto result = write ? device.writeAt(base + offset, piece)
                                                          : device.readAt(base + offset, piece);
                                return result && *result == length;
                            });
}

} // namespace

std::uint64_t WindowLengthOn(std::uint64_t sizeBytes, std::uint64_t base,
                             std::uint64_t listLength) {
    return base < sizeBytes ? std::min(listLength, sizeBytes - base) : 0;
}

WindowIo ReadWindowOf(const std::string& drive, std::uint64_t base, std::uint64_t listLength,
                      TransferGauge& gauge, const TransferReport& report) {
    WindowIo io;
    const std::uint64_t size = storage::QueryAdvertisedBytes(drive);
    if (size == 0) {
        // A card that the system will not let us open has no size either: that is no empty drive.
        io.failure = WindowFailure::EmptyDrive;
        io.refusal = storage::AccessRefusal(drive);
        return io;
    }
    io.length = WindowLengthOn(size, base, listLength);
    if (io.length == 0) {
        io.failure = WindowFailure::PastEnd; // a position kept from a larger card
        return io;
    }
    // Shared: reading must work while the medium is mounted.
    auto device = storage::RawDevice::open(drive, storage::AccessMode::ReadOnly);
    if (!device) {
        io.failure = WindowFailure::Open;
        io.openError = device.error();
        return io;
    }
    io.bytes = std::make_shared<storage::AlignedBuffer>(io.length);
    if (!Move(*device, base, io.bytes->span(), false, inspect_text::kReadingText, gauge, report)) {
        io.failure = WindowFailure::Read;
        io.bytes.reset();
    }
    return io;
}

WindowIo WriteWindowOf(const std::string& drive, std::uint64_t base, std::uint64_t listLength,
                       std::shared_ptr<storage::AlignedBuffer> bytes, TransferGauge& gauge,
                       const TransferReport& report) {
    WindowIo io;
    io.length = bytes->size();
    // Only where the view's bytes came from: the window there must still be as long.
    if (WindowLengthOn(storage::QueryAdvertisedBytes(drive), base, listLength) != io.length) {
        io.failure = WindowFailure::PastEnd;
        return io;
    }
    io.clearance = storage::ClearForRawWrite(drive, true);
    if (!io.clearance.cleared()) {
        io.failure = WindowFailure::Unmount;
        return io;
    }
    // Exclusive: nothing else may hold or mount the medium while the window is written.
    auto device = storage::RawDevice::open(drive, storage::AccessMode::ReadWrite);
    if (!device) {
        io.failure = WindowFailure::Open;
        io.openError = device.error();
        return io;
    }
    if (!Move(*device, base, bytes->span(), true, inspect_text::kWritingText, gauge, report)) {
        io.failure = WindowFailure::Write;
        return io;
    }
    // A card that drops or misplaces writes answers a write without an error: the window is
    // read back, for the page to hold against the view's copy of what was written.
    if (!Move(*device, base, bytes->span(), false, inspect_text::kReadingText, gauge, report)) {
        io.failure = WindowFailure::ReadBack;
        return io;
    }
    io.bytes = std::move(bytes);
    return io;
}

} // namespace quilvorn::gui
