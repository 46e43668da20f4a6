#pragma once

// Whole transfers for the promise checks: a transfer that moves less than asked is an error
// (the card did not take or give what it was asked for), never a shorter measurement.

#include "storage/block_device.h"

#include <chrono>
#include <cstdint>
#include <span>
#include <string>

namespace quilvorn::engines {

storage::Status WriteWhole(storage::BlockDevice& device, std::uint64_t offset,
                           std::span<const std::byte> data);
storage::Status ReadWhole(storage::BlockDevice& device, std::uint64_t offset,
                          std::span<std::byte> out);

// "Writing at 1234 MB failed: Input/output error", for the run's error line.
std::string DescribeFailure(const storage::IoError& error);

inline double SecondsSince(std::chrono::steady_clock::time_point start,
                           std::chrono::steady_clock::time_point end) {
    return std::chrono::duration<double>(end - start).count();
}

} // namespace quilvorn::engines
