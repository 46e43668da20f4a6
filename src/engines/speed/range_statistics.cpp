#include "engines/speed/range_statistics.h"

#include <algorithm>

namespace quilvorn::engines {

RangeStatistics ComputeRangeStatistics(std::span<const double> rangeRead,
                                       std::span<const double> rangeWrite,
                                       std::uint32_t rangeCount) {
    const std::size_t n = std::min({std::size_t{rangeCount}, rangeRead.size(), rangeWrite.size()});
    RangeStatistics stats;
    if (n == 0) {
        return stats;
    }
    stats.minRead = rangeRead[0];
    stats.minWrite = rangeWrite[0];
    double readSum = 0.0;
    double writeSum = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        stats.maxRead = std::max(stats.maxRead, rangeRead[i]);
        stats.maxWrite = std::max(stats.maxWrite, rangeWrite[i]);
        stats.minRead = std::min(stats.minRead, rangeRead[i]);
        stats.minWrite = std::min(stats.minWrite, rangeWrite[i]);
        readSum += rangeRead[i];
        writeSum += rangeWrite[i];
    }
    stats.avgRead = readSum / static_cast<double>(n);
    stats.avgWrite = writeSum / static_cast<double>(n);
    return stats;
}

} // namespace quilvorn::engines
