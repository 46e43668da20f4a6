/*
 * Reduces the two rate arrays to minimum, maximum and average in one pass, counting a position
 * only when both its rates are above zero.
 */
#include "engines/speed/range_statistics.h"

#include <algorithm>

namespace quilvorn::engines {

RangeStatistics ComputeRangeStatistics(std::span<const double> rangeRead,
                                       std::span<const double> rangeWrite,
                                       std::uint32_t rangeCount) {
    // With a count of 100, 80 read entries and 60 write entries, n is 60 and neither index leaves
    // its array.
    const std::size_t n = std::min({std::size_t{rangeCount}, rangeRead.size(), rangeWrite.size()});
    RangeStatistics stats;
    double readSum = 0.0;
    double writeSum = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        // The negated comparison also skips a NaN, which a plain "<= 0.0" would let through into
        // the sums.
        if (!(rangeRead[i] > 0.0) || !(rangeWrite[i] > 0.0)) {
            continue; // not reached, or read but not written back
        }
        // The minimums start at 0.0, which no positive rate can undercut, so the first counted
        // position sets them outright.
        const bool first = stats.measuredMiB == 0;
        stats.maxRead = std::max(stats.maxRead, rangeRead[i]);
        stats.maxWrite = std::max(stats.maxWrite, rangeWrite[i]);
        stats.minRead = first ? rangeRead[i] : std::min(stats.minRead, rangeRead[i]);
        stats.minWrite = first ? rangeWrite[i] : std::min(stats.minWrite, rangeWrite[i]);
        readSum += rangeRead[i];
        writeSum += rangeWrite[i];
        ++stats.measuredMiB;
    }
    if (stats.measuredMiB > 0) {
        // Reads of 20, 0, 40 with writes of 10, 0, 30 average 30 and 20, over two positions.
        stats.avgRead = readSum / stats.measuredMiB;
        stats.avgWrite = writeSum / stats.measuredMiB;
    }
    return stats;
}

} // namespace quilvorn::engines
