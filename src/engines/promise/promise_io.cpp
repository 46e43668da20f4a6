/*
 * Makes a device transfer either whole or an error for its callers. Both public calls wrap the
 * device's own call in a lambda and pass it to one template, so short writes and short reads are
 * judged by the same rule.
 */
#include "promise_io.h"

#include <cerrno>

namespace quilvorn::engines {

namespace {

template <class Span, class Move>
storage::Status moveWhole(storage::IoOp op, std::uint64_t offset, Span data, Move move) {
    const auto moved = move(offset, data);
    if (!moved) {
        return tl::unexpected(moved.error());
    }
    if (*moved != data.size()) {
        // The error points at the first byte not moved: 1024 of 4096 bytes moved at offset 8192
        // give 9216.
        storage::IoError error{EIO, offset + *moved, op};
        error.reason = "the card moved " + std::to_string(*moved) + " of " +
                       std::to_string(data.size()) + " bytes";
        return tl::unexpected(error);
    }
    return {};
}

} // namespace

storage::Status WriteWhole(storage::BlockDevice& device, std::uint64_t offset,
                           std::span<const std::byte> data) {
    return moveWhole(
        storage::IoOp::Write, offset, data,
        [&](std::uint64_t at, std::span<const std::byte> d) { return device.writeAt(at, d); });
}

storage::Status ReadWhole(storage::BlockDevice& device, std::uint64_t offset,
                          std::span<std::byte> out) {
    return moveWhole(
        storage::IoOp::Read, offset, out,
        [&](std::uint64_t at, std::span<std::byte> d) { return device.readAt(at, d); });
}

std::string DescribeFailure(const storage::IoError& error) {
    // Decimal megabytes, rounded down: offset 1,999,999 prints as 1 MB.
    return std::string(error.op == storage::IoOp::Write ? "Writing" : "Reading") + " at " +
           std::to_string(error.offset / 1'000'000) + " MB failed: " + error.message();
}

} // namespace quilvorn::engines
