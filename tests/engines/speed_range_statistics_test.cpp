// Maximum, minimum and average of the full range test over the range arrays.

#include "engines/speed/range_statistics.h"

#include <gtest/gtest.h>
#include <vector>

namespace quilvorn::testing {
namespace {

struct StatisticsCase {
    const char* name;
    std::vector<double> read;
    std::vector<double> write;
    std::uint32_t rangeCount;
    // min read, min write, max read, max write, avg read, avg write, positions measured
    engines::RangeStatistics expected;
};

// Cases print as their name, so test names carry no raw bytes.
void PrintTo(const StatisticsCase& c, std::ostream* os) {
    *os << c.name;
}

class RangeStatisticsTest : public ::testing::TestWithParam<StatisticsCase> {};

TEST_P(RangeStatisticsTest, SummarisesTheArrays) {
    const auto& c = GetParam();
    const auto s = engines::ComputeRangeStatistics(c.read, c.write, c.rangeCount);
    EXPECT_DOUBLE_EQ(s.minRead, c.expected.minRead);
    EXPECT_DOUBLE_EQ(s.minWrite, c.expected.minWrite);
    EXPECT_DOUBLE_EQ(s.maxRead, c.expected.maxRead);
    EXPECT_DOUBLE_EQ(s.maxWrite, c.expected.maxWrite);
    EXPECT_DOUBLE_EQ(s.avgRead, c.expected.avgRead);
    EXPECT_DOUBLE_EQ(s.avgWrite, c.expected.avgWrite);
    EXPECT_EQ(s.measuredMiB, c.expected.measuredMiB);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RangeStatisticsTest,
    ::testing::Values(
        StatisticsCase{"Finished", {10, 20, 30}, {4, 2, 6}, 3, {10, 2, 30, 6, 20, 4, 3}},
        // Positions a stopped test did not reach are left out of the minimum and the average.
        StatisticsCase{"StoppedHalfway", {10, 30, 0, 0}, {8, 4, 0, 0}, 4, {10, 4, 30, 8, 20, 6, 2}},
        // A position read but not written back (stopped or failed between) is not measured.
        StatisticsCase{"ReadNotWrittenBack", {10, 30, 7}, {8, 4, 0}, 3, {10, 4, 30, 8, 20, 6, 2}},
        // Stopped before the first position: 0.00 everywhere, not a sentinel, no division by 0.
        StatisticsCase{"NoneMeasured", {0, 0, 0}, {0, 0, 0}, 3, {0, 0, 0, 0, 0, 0, 0}},
        // No range test yet.
        StatisticsCase{"NoArrays", {}, {}, 64, {0, 0, 0, 0, 0, 0, 0}},
        StatisticsCase{"NoPositions", {5}, {5}, 0, {0, 0, 0, 0, 0, 0, 0}},
        // A larger medium selected after the test: only what the arrays hold is read.
        StatisticsCase{"CountBeyondTheArrays", {2, 4}, {6, 8}, 1000, {2, 6, 4, 8, 3, 7, 2}},
        StatisticsCase{"CountBelowTheArrays", {2, 4, 100}, {6, 8, 100}, 2, {2, 6, 4, 8, 3, 7, 2}}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

} // namespace
} // namespace quilvorn::testing
