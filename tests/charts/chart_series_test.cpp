/*
 * Checks one data series on its own: its default look, the clamping of its width, bounds-checked
 * access to its values and the range it reports. The range cases matter most, because the category
 * chart merges these ranges to find its axis. Index 0 is special there: it decides where the
 * bounds start but is not itself counted.
 */
#include "charts/chart_series.h"

#include <gtest/gtest.h>
#include <vector>

namespace quilvorn::charts {
namespace {

CChartSeries seriesOf(const std::vector<double>& values) {
    CChartSeries series;
    for (double v : values) {
        // EXPECT is needed because ASSERT returns without a value and would not compile in a
        // function that returns a series.
        EXPECT_TRUE(series.addValue(v));
    }
    return series;
}

TEST(ChartSeries, StartsAsABlackLineOfWidthTwoWithoutMarker) {
    const CChartSeries series;
    EXPECT_EQ(series.colour(), 0u);
    EXPECT_EQ(series.marker(), kMarkerNone);
    EXPECT_EQ(series.width(), 2);
    EXPECT_EQ(series.style(), kStyleLine);
    EXPECT_EQ(series.count(), 0);
}

TEST(ChartSeries, WidthIsClampedToOneToTen) {
    const struct {
        int given;
        int kept;
    } cases[] = {{-3, 1}, {0, 1}, {1, 1}, {7, 7}, {10, 10}, {11, 10}, {1000, 10}};
    for (const auto& c : cases) {
        CChartSeries series;
        series.setWidth(c.given);
        EXPECT_EQ(series.width(), c.kept) << "width " << c.given;
    }
}

TEST(ChartSeries, SetAndGetValueOnlyWithinTheValues) {
    CChartSeries series = seriesOf({1.0, 2.0, 3.0});
    EXPECT_TRUE(series.setValue(2, 9.0));
    EXPECT_EQ(series.value(2), 9.0);
    // Index 3 equals the count, so it is refused instead of appended; the final comparison shows
    // that neither refused call altered the values.
    EXPECT_FALSE(series.setValue(3, 5.0));
    EXPECT_FALSE(series.setValue(-1, 5.0));
    EXPECT_EQ(series.value(3), std::nullopt);
    EXPECT_EQ(series.value(-1), std::nullopt);
    EXPECT_EQ(series.values(), (std::vector<double>{1.0, 2.0, 9.0}));
}

TEST(ChartSeries, RangeFailsWithoutValues) {
    EXPECT_EQ(CChartSeries().range(), std::nullopt);
}

TEST(ChartSeries, RangeStartsAtZeroAndValueZeroOnlyChoosesTheStart) {
    // With {1, -3, 4} the bounds start at 0 and 0, then -3 lowers the bottom and 4 raises the top.
    // A lone 42 leaves nothing to count after index 0, so both stay 0.
    const struct {
        std::vector<double> values;
        double bottom;
        double top;
    } cases[] = {
        {{0.0, 0.0, 0.0}, 0.0, 0.0},
        {{50.0, 5.0, 7.0}, 0.0, 7.0},  // the largest value, at index 0, is not counted
        {{-50.0, 5.0, 7.0}, 0.0, 7.0}, // nor is the smallest
        {{1.0, -3.0, 4.0}, -3.0, 4.0},
        {{3.0, 4.0, 6.0}, 0.0, 6.0},         // bounds start at 0 even above it
        {{kEmptyValue, 4.0, 6.0}, 4.0, 6.0}, // empty value 0: bounds start at the extremes
        {{0.0, kEmptyValue, 8.0}, 0.0, 8.0}, // empty slots are skipped
        {{42.0}, 0.0, 0.0},
    };
    for (const auto& c : cases) {
        const std::optional<ValueRange> range = seriesOf(c.values).range();
        // Stops before the dereferences below, which are undefined on an empty optional.
        ASSERT_TRUE(range.has_value());
        EXPECT_EQ(range->bottom, c.bottom) << "first value " << c.values.front();
        EXPECT_EQ(range->top, c.top) << "first value " << c.values.front();
    }
}

// No value ever replaces the starting bounds, so they come back as they were. This differs from a
// series without values, which gives nullopt, and callers must handle both.
TEST(ChartSeries, RangeOfOnlyEmptySlotsKeepsTheOppositeExtremes) {
    const std::optional<ValueRange> range = seriesOf({kEmptyValue, kEmptyValue}).range();
    ASSERT_TRUE(range.has_value());
    EXPECT_EQ(range->bottom, kEmptyValue);
    EXPECT_EQ(range->top, -kEmptyValue);
}

} // namespace
} // namespace quilvorn::charts
