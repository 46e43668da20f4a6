#pragma once

#include <cstdint>
#include <span>

namespace quilvorn::engines {

// Summary of the full range test, MB/s (1 MB = 1,000,000 bytes, as for the packets).
struct RangeStatistics {
    double minRead = 0.0;
    double minWrite = 0.0;
    double maxRead = 0.0;
    double maxWrite = 0.0;
    double avgRead = 0.0;
    double avgWrite = 0.0;
    std::uint32_t measuredMiB = 0; // positions read and written back, whose rates these are

    bool operator==(const RangeStatistics&) const = default;
};

// Maximum, minimum and average over the positions of the first rangeCount that the test
// measured: read and written back, so that both rates are set (a measured rate is never 0).
// Positions a stopped or failed test did not reach are left out rather than counted as 0;
// with none measured, everything is 0. Only entries that both arrays hold are read (the arrays
// keep the size of the test that filled them; rangeCount may have changed since).
RangeStatistics ComputeRangeStatistics(std::span<const double> rangeRead,
                                       std::span<const double> rangeWrite,
                                       std::uint32_t rangeCount);

} // namespace quilvorn::engines
