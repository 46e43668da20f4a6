/*
 * Checks how values are formatted, how an axis guards its range and places ticks, how a chart
 * stores curves, and how the page functions turn two arrays of rates into a chart. State is read
 * back through getters, so no picture is compared. The page tests call SetupRangeChart first and
 * then RefreshRangeChart or MarkRangeChartCapacity on the same chart, because set-up makes the two
 * curves and the 8.0 marker that later checks rely on. Read rates go to curve 0 and write rates to
 * curve 1. Tests and table rows that need a chart build their own, so none depends on another.
 */
#include "charts/display_format.h"
#include "charts/range_chart.h"
#include "charts/speed_charts.h"

#include <cmath>
#include <gtest/gtest.h>
#include <tuple>
#include <vector>

namespace quilvorn::charts {
namespace {

// The size is taken before the element is appended, so x is the zero-based position: points({7.0,
// 8.0}) gives (0, 7) and (1, 8).
std::vector<CurvePoint> points(std::initializer_list<double> ys) {
    std::vector<CurvePoint> result;
    for (double y : ys) {
        result.push_back({static_cast<double>(result.size()), y});
    }
    return result;
}

TEST(DisplayFormat, FormatsOneDoubleOrFallsBackToG) {
    // The accepted rows hold exactly one conversion for a plain double, with literal text and %%
    // allowed around it. The rest must fall back, since a format such as "%s" or "%f %f" would
    // make a printf-style call read an argument of the wrong type or one that was not passed.
    const struct {
        const char* format;
        double value;
        const char* text;
    } cases[] = {
        {"%3.0f", 5.0, "  5"},
        {"%3.0f", 16384.0, "16384"},
        {"%2.1f", 2.5, "2.5"},
        {"%2.1f", 12.26, "12.3"},
        {"%.1f%%", 12.34, "12.3%"},
        {"%lf", 1.5, "1.500000"},
        {"x=%-10.3e|", 1234.56, "x=1.235e+03 |"},
        {"%g", 0.5, "0.5"},
        // not one double: shown with %g
        {"%s", 1.5, "1.5"},
        {"%d", 1.5, "1.5"},
        {"%n", 1.5, "1.5"},
        {"%f %f", 1.5, "1.5"},
        {"%*f", 1.5, "1.5"},
        {"%100f", 1.5, "1.5"},
        {"%Lf", 1.5, "1.5"},
        {"no conversion", 1.5, "1.5"},
        {"%", 1.5, "1.5"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(formatDisplayValue(QString::fromLatin1(c.format), c.value),
                  QString::fromLatin1(c.text))
            << c.format;
    }
}

TEST(RangeAxis, RangeMustBeFiniteAndIncreasing) {
    RangeAxis axis;
    EXPECT_FALSE(axis.hasFixedRange());
    EXPECT_TRUE(axis.setRange(0.0, 15.0, 0.0));
    // Each row breaks one rule: equal ends, reversed ends, a NaN end, a negative step, an infinite
    // end.
    for (const auto& [low, high, step] :
         {std::tuple{5.0, 5.0, 0.0}, std::tuple{6.0, 5.0, 0.0}, std::tuple{0.0, std::nan(""), 0.0},
          std::tuple{0.0, 1.0, -1.0}, std::tuple{-HUGE_VAL, 1.0, 0.0}}) {
        EXPECT_FALSE(axis.setRange(low, high, step)) << low << " " << high << " " << step;
    }
    // A refused call must leave the last accepted range untouched, so 0 to 15 survives the five
    // failures above.
    EXPECT_EQ(axis.minimum(), 0.0);
    EXPECT_EQ(axis.maximum(), 15.0);
}

TEST(RangeAxis, TicksUseTheFixedStepOrNiceAutomaticOnes) {
    RangeAxis axis;
    // The last argument limits the intervals, not the ticks. The expected steps fit span divided
    // by limit, rounded up to 1, 2 or 5 times a power of ten: 15 / 8 = 1.875 becomes 2, while 15 /
    // 7 = 2.14 becomes 5.
    EXPECT_EQ(axis.ticks(0.0, 15.0, 8), (std::vector<double>{0, 2, 4, 6, 8, 10, 12, 14}));
    EXPECT_EQ(axis.ticks(0.0, 15.0, 7), (std::vector<double>{0, 5, 10, 15}));
    EXPECT_EQ(axis.ticks(0.0, 15.0, 3), (std::vector<double>{0, 5, 10, 15}));
    EXPECT_EQ(axis.ticks(0.0, 100000.0, 5),
              (std::vector<double>{0, 20000, 40000, 60000, 80000, 100000}));
    EXPECT_EQ(axis.ticks(-1.0, 1.0, 4), (std::vector<double>{-1, -0.5, 0, 0.5, 1}));
    ASSERT_TRUE(axis.setRange(0.0, 15.0, 5.0));
    // The fixed step of 5 wins even though a limit of 20 intervals would leave room for finer
    // ticks.
    EXPECT_EQ(axis.ticks(0.0, 15.0, 20), (std::vector<double>{0, 5, 10, 15}));
    ASSERT_TRUE(axis.setRange(0.0, 15.0, 1e-9)); // too fine to draw: automatic instead
    // A step of 1e-9 would mean 15 thousand million ticks; the automatic choice has at most 7
    // intervals and so at most 8 ticks.
    EXPECT_LE(axis.ticks(0.0, 15.0, 7).size(), 8u);
    EXPECT_TRUE(axis.ticks(1.0, 1.0, 7).empty());
}

TEST(RangeAxis, MarkersByIndex) {
    RangeAxis axis;
    // Index 2 is filled while 0 stays empty: markers are independent slots, not a list that grows.
    EXPECT_TRUE(axis.setMarker(2, 8.0, kColourBlue, kPenDash));
    EXPECT_EQ(axis.marker(0), std::nullopt);
    ASSERT_TRUE(axis.marker(2).has_value());
    EXPECT_EQ(axis.marker(2)->value, 8.0);
    EXPECT_EQ(axis.marker(2)->colour, kColourBlue);
    EXPECT_EQ(axis.marker(2)->penStyle, kPenDash);
    EXPECT_FALSE(axis.setMarker(-1, 1.0, 0, 0));
    EXPECT_FALSE(axis.setMarker(RangeAxis::kMaxMarkers, 1.0, 0, 0));
}

TEST(RangeChart, CurveIsCreatedAtTheCountAndReplacedBelowIt) {
    RangeChart chart;
    int redraws = 0;
    chart.setRedrawHandler([&redraws] { ++redraws; });
    // With no curves yet, only index 0 can be created; an index equal to the count appends and a
    // larger one is refused.
    EXPECT_FALSE(chart.setCurveData(points({1.0}), 1)); // would leave a gap
    EXPECT_TRUE(chart.setCurveData(points({1.0}), 0));
    EXPECT_TRUE(chart.setCurveData(points({2.0, 3.0}), 1));
    EXPECT_EQ(chart.curveCount(), 2);
    // Replacing swaps the whole point list, so curve 0 goes from one point to three while the
    // count stays at 2.
    EXPECT_TRUE(chart.setCurveData(points({4.0, 5.0, 6.0}), 0));
    EXPECT_EQ(chart.curveCount(), 2);
    EXPECT_EQ(chart.curvePoints(0).size(), 3u);
    EXPECT_EQ(chart.curvePoints(0)[2].y, 6.0);
    // Three accepted calls give three redraws; the refused one at the start gives none.
    EXPECT_EQ(redraws, 3);
    EXPECT_FALSE(chart.setCurveData(points({1.0}), 0, 1, 0)); // only axis 0 exists
    EXPECT_FALSE(chart.setCurveData(points({1.0}), 0, 0, 1));
    EXPECT_FALSE(chart.setCurveData(points({1.0}), -1));
    EXPECT_FALSE(chart.setCurveName(2, "x"));
    EXPECT_FALSE(chart.setCurveColour(2, 0));
    EXPECT_EQ(chart.curveName(2), std::nullopt);
    // An unknown curve reads as an empty list, so a caller needs no index check before asking for
    // points.
    EXPECT_TRUE(chart.curvePoints(2).empty());
}

TEST(RangeChart, CopiedPointsOutliveTheCallersArray) {
    RangeChart chart;
    {
        std::vector<CurvePoint> local = points({7.0, 8.0});
        // A span owns nothing, and the vector behind it dies at the end of this block, so the
        // chart has to copy the points during the call.
        ASSERT_TRUE(chart.setCurveData(std::span<const CurvePoint>(local), 0));
    }
    ASSERT_EQ(chart.curvePoints(0).size(), 2u);
    EXPECT_EQ(chart.curvePoints(0)[1].y, 8.0);
}

TEST(RangeChartPage, SetupPreparesTwoCurvesAndTheEightMegabyteMarker) {
    RangeChart chart;
    // The default is pinned first, so that the 14 below can only come from the set-up.
    EXPECT_EQ(chart.cursorFlags(), 7u);
    SetupRangeChart(chart);
    EXPECT_EQ(chart.curveCount(), 2);
    EXPECT_EQ(chart.curvePoints(0).size(), 1u);
    EXPECT_EQ(chart.curvePoints(1).size(), 1u);
    EXPECT_EQ(chart.cursorFlags(), 14u);
    EXPECT_FALSE(chart.interactiveEditing());
    EXPECT_FALSE(chart.xAxis().grid());
    EXPECT_EQ(chart.xAxis().label(), "Pos(MB)");
    EXPECT_FALSE(chart.xAxis().curveSymbols());
    EXPECT_FALSE(chart.yAxis().curveSymbols());
    ASSERT_TRUE(chart.yAxis().marker(0).has_value());
    EXPECT_EQ(chart.yAxis().marker(0)->value, 8.0);
    EXPECT_EQ(chart.yAxis().marker(0)->colour, 0xFF0000u);
    EXPECT_EQ(chart.yAxis().marker(0)->penStyle, kPenDash);
    EXPECT_EQ(chart.plotBackground(), 0xFFFFFFu);
    EXPECT_TRUE(chart.legend()); // which colour is which
}

TEST(RangeChartPage, RefreshHandsOverOnePointPerPositionUpToTheCapacity) {
    const struct {
        std::int64_t capacity;
        std::size_t points; // 1: the set-up point, left alone
        double xMaximum;
    } cases[] = {{0, 512, 512.0}, {1, 1, 1.0}, {100, 100, 100.0}, {-5, 1, 512.0}};
    // Capacity 0 is treated as 512 positions. For -5 the axis also runs to 512, but no points are
    // handed over and the single set-up point stays.
    for (const auto& c : cases) {
        RangeChart chart;
        SetupRangeChart(chart);
        RefreshRangeChart(chart, c.capacity, {}, {});
        EXPECT_EQ(chart.curvePoints(0).size(), c.points) << c.capacity;
        EXPECT_EQ(chart.curvePoints(1).size(), c.points) << c.capacity;
        EXPECT_EQ(chart.xAxis().minimum(), 0.0);
        EXPECT_EQ(chart.xAxis().maximum(), c.xMaximum) << c.capacity;
    }
}

TEST(RangeChartPage, RefreshReadsWithinTheArraysAndShowsZeroBeyond) {
    RangeChart chart;
    SetupRangeChart(chart);
    const std::vector<double> read{1.0, 2.0, 3.0};
    // One array is shorter than the capacity of 5 and the other longer, so a single refresh covers
    // both the padding and the cut.
    const std::vector<double> write{9.0, 8.0, 7.0, 6.0, 5.0, 4.0, 3.0};
    RefreshRangeChart(chart, 5, read, write);
    const auto r = chart.curvePoints(0);
    const auto w = chart.curvePoints(1);
    ASSERT_EQ(r.size(), 5u);
    ASSERT_EQ(w.size(), 5u);
    for (std::size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(r[i].x, static_cast<double>(i));
        // Positions 3 and 4 lie past the end of the read array and must show 0.
        EXPECT_EQ(r[i].y, i < read.size() ? read[i] : 0.0);
        EXPECT_EQ(w[i].y, write[i]); // the last position included
    }
}

TEST(RangeChartPage, RefreshSetsNamesFormatsRangesAndColours) {
    RangeChart chart;
    int redraws = 0;
    chart.setRedrawHandler([&redraws] { ++redraws; });
    SetupRangeChart(chart);
    // Set-up may have called the handler already; the reset makes the check below count the
    // refresh alone.
    redraws = 0;
    RefreshRangeChart(chart, 64, {}, {});
    EXPECT_GT(redraws, 0);
    EXPECT_TRUE(chart.interactiveEditing());
    EXPECT_EQ(chart.curveName(0), QString("Read"));
    EXPECT_EQ(chart.curveName(1), QString("Write"));
    EXPECT_EQ(chart.curveColour(0), 0xFF0000u);
    EXPECT_EQ(chart.curveColour(1), 0x0000FFu);
    EXPECT_EQ(chart.xAxis().displayFormat(), "%3.0f");
    EXPECT_EQ(chart.yAxis().displayFormat(), "%2.1f");
    EXPECT_EQ(chart.yAxis().minimum(), 0.0);
    EXPECT_EQ(chart.yAxis().maximum(), 15.0);
    EXPECT_EQ(chart.yAxis().step(), 0.0);
    EXPECT_EQ(chart.xAxis().step(), 0.0);
    EXPECT_EQ(chart.yAxis().label(), "Speed");
}

// The rate axis spans at least 0 to 15 MB/s; a faster rate among the positions shown raises
// its top to the next multiple of half the rate's decade.
TEST(RangeChartPage, RateAxisTopIsFifteenOrARoundValueAboveTheFastestRate) {
    const double inf = HUGE_VAL;
    // A worked row: 23.4 lies in the decade of 10, half of which is 5, so the top is 25. The step
    // is strictly upwards, so 25.0 gives 30 and 100.0 gives 150, but 15.0 still fits the default
    // top.
    const struct {
        std::vector<double> read;
        std::vector<double> write;
        std::int64_t capacity;
        double top;
    } cases[] = {
        {{}, {}, 64, 15.0},
        {{3.0, 14.9}, {2.0}, 64, 15.0},
        {{15.0}, {}, 64, 15.0},
        {{15.1}, {}, 64, 20.0},
        {{1.0}, {23.4}, 64, 25.0},
        {{25.0}, {}, 64, 30.0},
        {{95.0}, {}, 64, 100.0},
        {{100.0}, {}, 64, 150.0},
        {{180.0}, {}, 64, 200.0},
        {{1234.0}, {}, 64, 1500.0},
        {{std::nan(""), inf, 9.0}, {}, 64, 15.0}, // only finite rates count
        {{1.0, 1.0, 90.0}, {}, 2, 15.0},          // beyond the capacity: not shown, not counted
    };
    for (const auto& c : cases) {
        RangeChart chart;
        SetupRangeChart(chart);
        RefreshRangeChart(chart, c.capacity, c.read, c.write);
        EXPECT_EQ(chart.yAxis().minimum(), 0.0);
        EXPECT_EQ(chart.yAxis().maximum(), c.top) << c.top;
        // The marker stays at 8 however far the top is raised.
        EXPECT_EQ(chart.yAxis().marker(0)->value, 8.0);
    }
}

TEST(RangeChartPage, CapacityMarkerSitsAtHalfTheCapacityInRed) {
    const struct {
        std::int64_t capacity;
        // The half is a whole number: 15 / 2 gives 7, not 7.5. Capacity 0 still sets a marker, at
        // 0.
        double at;
    } cases[] = {{15, 7.0}, {30436, 15218.0}, {0, 0.0}};
    for (const auto& c : cases) {
        RangeChart chart;
        SetupRangeChart(chart);
        MarkRangeChartCapacity(chart, c.capacity);
        ASSERT_TRUE(chart.xAxis().marker(0).has_value());
        EXPECT_EQ(chart.xAxis().marker(0)->value, c.at);
        // Colours keep red in the low byte, so 0x0000FF is red here and 0xFF0000 is blue.
        EXPECT_EQ(chart.xAxis().marker(0)->colour, 0x0000FFu);
        EXPECT_EQ(chart.xAxis().marker(0)->penStyle, kPenDash);
    }
}

} // namespace
} // namespace quilvorn::charts
