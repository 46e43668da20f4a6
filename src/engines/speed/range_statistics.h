#pragma once

#include <cstdint>
#include <span>

namespace quilvorn::engines {

// Summary of the full range test, MB/s (1 MB = 1 MiB).
struct RangeStatistics {
    double minRead = 0.0;
    double minWrite = 0.0;
    double maxRead = 0.0;
    double maxWrite = 0.0;
    double avgRead = 0.0;
    double avgWrite = 0.0;
};

// Maximum, minimum and average over the first rangeCount positions. Positions the test did not
// reach are 0 in the arrays and count. Only entries that both arrays hold are read (the arrays
// keep the size of the test that filled them; rangeCount may have changed since); with none,
// everything is 0.
RangeStatistics ComputeRangeStatistics(std::span<const double> rangeRead,
                                       std::span<const double> rangeWrite,
                                       std::uint32_t rangeCount);

} // namespace quilvorn::engines
