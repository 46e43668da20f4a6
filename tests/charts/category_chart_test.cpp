/*
 * Checks the arithmetic of a category chart without painting it: stored settings and their limits,
 * the value range, and the pixel rectangles and positions derived from both. A test fills the
 * chart through its setters, calls layout with the shared 640 by 300 size, then reads the results.
 * Rectangles, range, ticks and positions are computed by layout, so a setting made afterwards does
 * not count towards the range. Expected pixels are worked out by hand with truncation, so a change
 * in rounding order shows up as a difference of one.
 */
#include "charts/category_chart.h"
#include "charts/colour.h"
#include "charts/speed_charts.h"

#include <cmath>
#include <gtest/gtest.h>
#include <vector>

namespace quilvorn::charts {

// Stays outside the unnamed namespace: gtest finds PrintTo by argument-dependent lookup in the
// namespace of ChartRect, and without it a failed comparison would print raw bytes.
void PrintTo(const ChartRect& r, std::ostream* os) {
    *os << "(" << r.left << ", " << r.top << ", " << r.right << ", " << r.bottom << ")";
}

namespace {

const QSize kSize(640, 300);

// A chart whose series 0 holds `values`.
void fill(CCategoryChart& chart, const std::vector<double>& values, int series = 0) {
    // A failed ASSERT leaves only this helper, not the calling test, and it compiles here because
    // the helper returns void.
    for (double v : values) {
        ASSERT_TRUE(chart.addValue(series, v));
    }
}

TEST(ChartColour, LowByteIsRed) {
    // Colours are packed as 0xBBGGRR while QColor takes red first. In 0xFFFFC8 the low byte C8
    // gives red 200, and green and blue are 255.
    EXPECT_EQ(toQColor(0xFF0000), QColor(0, 0, 255));
    EXPECT_EQ(toQColor(0x0000FF), QColor(255, 0, 0));
    EXPECT_EQ(toQColor(0xFFFFC8), QColor(200, 255, 255));
    EXPECT_EQ(makeColorRef(200, 255, 255), 0xFFFFC8u);
}

TEST(CategoryChart, Defaults) {
    const CCategoryChart chart;
    EXPECT_EQ(chart.labelStep(), 1);
    EXPECT_EQ(chart.valueStep(), 10.0);
    EXPECT_TRUE(chart.valueLabelsShown());
    EXPECT_EQ(chart.divisions(), 0);
    EXPECT_EQ(chart.pointCount(), 0);
    EXPECT_EQ(chart.top(), 0.0);
    EXPECT_EQ(chart.bottom(), 0.0);
    EXPECT_EQ(chart.backgroundColour(), 0xFFFFC8u);
    EXPECT_TRUE(chart.title().isEmpty());
}

TEST(CategoryChart, LabelStepIsNeverBelowOne) {
    CCategoryChart chart;
    chart.setLabelStep(3);
    EXPECT_EQ(chart.labelStep(), 3);
    chart.setLabelStep(0);
    EXPECT_EQ(chart.labelStep(), 1);
    chart.setLabelStep(-7);
    EXPECT_EQ(chart.labelStep(), 1);
}

TEST(CategoryChart, DivisionsAreClampedToZeroToHundred) {
    // Each limit is tried from both sides, so an off-by-one in the clamp fails: 100 stays and 101
    // becomes 100.
    const struct {
        int given;
        int kept;
    } cases[] = {{-5, 0}, {0, 0}, {1, 1}, {10, 10}, {99, 99}, {100, 100}, {101, 100}, {5000, 100}};
    for (const auto& c : cases) {
        CCategoryChart chart;
        chart.setDivisions(c.given);
        EXPECT_EQ(chart.divisions(), c.kept) << "divisions " << c.given;
    }
}

TEST(CategoryChart, ValueStepMustBePositive) {
    CCategoryChart chart;
    EXPECT_TRUE(chart.setValueStep(20.0));
    // A refused step must leave the earlier 20 in place. NaN fails every ordered comparison and
    // infinity passes a plain check for being positive, so both need a test of their own.
    for (double bad : {0.0, -1.0, std::nan(""), HUGE_VAL}) {
        EXPECT_FALSE(chart.setValueStep(bad)) << bad;
        EXPECT_EQ(chart.valueStep(), 20.0);
    }
    EXPECT_TRUE(chart.setValueStep(0.25));
    EXPECT_EQ(chart.valueStep(), 0.25);
}

TEST(CategoryChart, SeriesNumbersOutsideZeroToFiveFailAndChangeNothing) {
    CCategoryChart chart;
    // The numbers -1 and 6 lie directly beside the valid range 0 to 5. Getters answer nullopt
    // there, which a caller can tell from a real default such as colour 0.
    for (int series : {-1, 6, 100}) {
        EXPECT_FALSE(chart.setSeriesColour(series, 0xFF)) << series;
        EXPECT_FALSE(chart.setSeriesWidth(series, 5)) << series;
        EXPECT_FALSE(chart.setSeriesStyle(series, kStyleBars)) << series;
        EXPECT_FALSE(chart.setSeriesMarker(series, kMarkerCircle)) << series;
        EXPECT_FALSE(chart.addValue(series, 1.0)) << series;
        EXPECT_FALSE(chart.setValue(series, 0, 1.0)) << series;
        EXPECT_EQ(chart.seriesColour(series), std::nullopt);
        EXPECT_EQ(chart.seriesWidth(series), std::nullopt);
        EXPECT_EQ(chart.seriesStyle(series), std::nullopt);
        EXPECT_EQ(chart.seriesMarker(series), std::nullopt);
        EXPECT_EQ(chart.value(series, 0), std::nullopt);
    }
    // After all the refused calls, each valid series must still hold its defaults and no values.
    for (int series = 0; series < CCategoryChart::kSeriesCount; ++series) {
        EXPECT_EQ(chart.seriesColour(series), 0u);
        EXPECT_EQ(chart.seriesWidth(series), 2);
        EXPECT_EQ(chart.series(series)->count(), 0);
    }
}

TEST(CategoryChart, SeriesOperationsReachTheirSeries) {
    CCategoryChart chart;
    EXPECT_TRUE(chart.setSeriesColour(5, 0x00FF00));
    // Succeeds although 20 is too wide: the width is clamped to 10, and only a bad series number
    // makes the call fail.
    EXPECT_TRUE(chart.setSeriesWidth(5, 20));
    EXPECT_TRUE(chart.setSeriesStyle(5, kStyleArea));
    EXPECT_TRUE(chart.setSeriesMarker(5, kMarkerSquare));
    EXPECT_TRUE(chart.addValue(5, 4.0));
    EXPECT_TRUE(chart.setValue(5, 0, 6.0));
    // setValue overwrites but never appends. With one value stored, index 1 is already past the
    // end.
    EXPECT_FALSE(chart.setValue(5, 1, 6.0));
    EXPECT_EQ(chart.seriesColour(5), 0x00FF00u);
    EXPECT_EQ(chart.seriesWidth(5), 10);
    EXPECT_EQ(chart.seriesStyle(5), kStyleArea);
    EXPECT_EQ(chart.seriesMarker(5), kMarkerSquare);
    EXPECT_EQ(chart.value(5, 0), 6.0);
    EXPECT_EQ(chart.value(4, 0), std::nullopt);
}

TEST(CategoryChart, CategoryLabelsGrowAsNeeded) {
    CCategoryChart chart;
    // Writing index 3 into an empty list creates four entries. Those skipped, 0 to 2, exist as
    // empty labels, whereas index 4 yields nullopt.
    EXPECT_TRUE(chart.setCategoryLabel(3, "4M"));
    EXPECT_EQ(chart.categoryLabelCount(), 4);
    EXPECT_EQ(chart.categoryLabel(3), QString("4M"));
    EXPECT_EQ(chart.categoryLabel(0), QString());
    EXPECT_EQ(chart.categoryLabel(4), std::nullopt);
    EXPECT_EQ(chart.categoryLabel(-1), std::nullopt);
    EXPECT_FALSE(chart.setCategoryLabel(-1, "x"));
    // The maximum is a count, so the highest usable index is one less. The refused call must not
    // grow the list either.
    EXPECT_FALSE(chart.setCategoryLabel(CCategoryChart::kMaxCategoryLabels, "x"));
    EXPECT_EQ(chart.categoryLabelCount(), 4);
}

TEST(CategoryChart, FrameSettingsRequestARedrawAndValuesDoNot) {
    CCategoryChart chart;
    int redraws = 0;
    // The handler counts calls, so each of the four frame setters must request exactly one redraw.
    // Values and divisions stay silent, and the caller asks for the redraw once it has finished
    // changing them.
    chart.setRedrawHandler([&redraws] { ++redraws; });
    chart.setTitle("T");
    chart.setBackgroundColour(kColourWhite);
    chart.setValueAxisTitle("V");
    chart.setCategoryAxisTitle("C");
    EXPECT_EQ(redraws, 4);
    chart.addValue(0, 1.0);
    chart.setValue(0, 0, 2.0);
    chart.setDivisions(4);
    EXPECT_EQ(redraws, 4);
    chart.redraw();
    EXPECT_EQ(redraws, 5);
}

TEST(CategoryChartLayout, WithoutTitleTheBodyFillsTheOuterRectangle) {
    CCategoryChart chart;
    chart.layout(kSize);
    EXPECT_EQ(chart.clientRect(), (ChartRect{0, 0, 640, 300}));
    EXPECT_EQ(chart.outerRect(), (ChartRect{8, 3, 632, 297}));
    EXPECT_EQ(chart.bodyRect(), chart.outerRect());
    // plot left = 8 + 624 * 7 / 100 = 51; plot bottom = 3 + 294 * 90 / 100 = 267
    EXPECT_EQ(chart.plotRect(), (ChartRect{51, 3, 632, 267}));
    EXPECT_EQ(chart.valueLabelRect(), (ChartRect{8, 3, 51, 267}));
    EXPECT_EQ(chart.categoryLabelRect(), (ChartRect{51, 267, 632, 297}));
}

TEST(CategoryChartLayout, TitleMakesTheBodyStartAtATenthOfTheOuterBottom) {
    CCategoryChart chart;
    chart.setTitle("Read/Write Speed Test");
    chart.layout(kSize);
    // The title ends at 297 / 10 = 29, a tenth of the outer rectangle's bottom coordinate. A tenth
    // of its height, added to its top, would give 32 instead.
    EXPECT_EQ(chart.titleRect(), (ChartRect{8, 3, 632, 29}));
    EXPECT_EQ(chart.bodyRect(), (ChartRect{8, 29, 632, 297}));
    // plot bottom = 29 + 268 * 90 / 100 = 270
    EXPECT_EQ(chart.plotRect(), (ChartRect{51, 29, 632, 270}));
}

TEST(CategoryChartRange, AllZerosWithStepTwentyGiveZeroToTwentyInTenDivisionsOfTwo) {
    CCategoryChart chart;
    SetupPacketChart(chart); // ten zeros per series, step 20, ten divisions
    chart.layout(kSize);
    EXPECT_EQ(chart.pointCount(), 10);
    EXPECT_EQ(chart.bottom(), 0.0);
    EXPECT_EQ(chart.top(), 20.0);
    const std::vector<ValueTick> ticks = chart.valueTicks();
    // Ten divisions have eleven boundaries, both ends included. ASSERT stops here so that the
    // indexing below cannot run past the end.
    ASSERT_EQ(ticks.size(), 11u);
    for (std::size_t j = 0; j < ticks.size(); ++j) {
        EXPECT_DOUBLE_EQ(ticks[j].value, 2.0 * static_cast<double>(j));
    }
    // From the plot bottom (270) to the plot top (29), 24.1 pixels apart, truncated.
    EXPECT_EQ(ticks.front().y, 270);
    // The tick position is truncated after the subtraction: 270 - 24.1 = 245.9 gives 245. valueY
    // truncates the distance first, so the two can differ by a pixel.
    EXPECT_EQ(ticks[1].y, 245);
    EXPECT_EQ(ticks[5].y, 149);
    EXPECT_EQ(ticks.back().y, 29);
}

TEST(CategoryChartRange, TopIsRaisedToTheNextMultipleOfTheStep) {
    // For whole steps the top is (whole part of largest + step) / step x step in integer division.
    // With step 20, 25 gives 45 / 20 = 2 and so 40. A largest value already on a multiple still
    // moves up one step, as 20 does to 40.
    const struct {
        double step;
        double largest;
        double top;
    } cases[] = {
        {20.0, 12.3, 20.0},
        {20.0, 25.0, 40.0},
        {20.0, 20.0, 40.0},
        {20.0, 0.0, 20.0},
        {10.0, 99.9, 100.0},
        {10.0, -5.0, 0.0}, // (an empty value 0 lets the top go negative) rounds toward zero
        // a step with a fraction rounds on its whole part, then scales: (12 + 2) / 2 x 2.5
        {2.5, 12.3, 17.5},
        // steps below 1 have no whole part: the next multiple of the step above the top
        {0.5, 1.2, 1.5},
        {0.5, 1.5, 2.0},
        {0.25, 0.0, 0.25},
    };
    for (const auto& c : cases) {
        CCategoryChart chart;
        ASSERT_TRUE(chart.setValueStep(c.step));
        // The tested value sits at index 1 because index 0 never raises the top. For a negative
        // largest value, index 0 is left empty so that the bounds do not start at 0, and -10 keeps
        // -5 the larger of the two.
        fill(chart, {c.largest < 0 ? kEmptyValue : 0.0, c.largest, c.largest < 0 ? -10.0 : 0.0});
        chart.layout(kSize);
        EXPECT_DOUBLE_EQ(chart.top(), c.top) << "step " << c.step << " largest " << c.largest;
    }
}

TEST(CategoryChartRange, ValueAtIndexZeroDoesNotRaiseTheTop) {
    CCategoryChart chart;
    // The 50 is ignored, so the largest counted value is 7, and the default step of 10 raises that
    // to 10.
    fill(chart, {50.0, 5.0, 7.0});
    chart.layout(kSize);
    EXPECT_EQ(chart.top(), 10.0);
    EXPECT_EQ(chart.bottom(), 0.0);
}

TEST(CategoryChartRange, CombinesTheRangesOfAllSeries) {
    CCategoryChart chart;
    fill(chart, {0.0, 3.0}, 0);
    fill(chart, {0.0, -4.0, 1.0, 2.0}, 3);
    fill(chart, {0.0, 33.0}, 5);
    chart.layout(kSize);
    // The longest series sets the point count. The bottom is the smallest value as it stands, -4,
    // while the top goes from 33 up to 40; series without values take no part.
    EXPECT_EQ(chart.pointCount(), 4);
    EXPECT_EQ(chart.bottom(), -4.0);
    EXPECT_EQ(chart.top(), 40.0);
}

TEST(CategoryChartRange, WithoutValuesTheRangeKeepsItsPreviousValues) {
    CCategoryChart chart;
    chart.layout(kSize);
    EXPECT_EQ(chart.top(), 0.0);
    EXPECT_FALSE(chart.hasValueScale()); // top == bottom: nothing to scale by
    chart.setDivisions(10);
    // Ten divisions alone give no ticks, since an empty range has no scale to place them on.
    EXPECT_TRUE(chart.valueTicks().empty());
}

TEST(CategoryChartRange, OnlyEmptySlotsCountAsZero) {
    CCategoryChart chart;
    // The series itself reports untouched starting bounds in this case; the chart must turn them
    // into 0 before rounding, which gives the usual 0 to 10.
    fill(chart, {kEmptyValue, kEmptyValue, kEmptyValue});
    chart.layout(kSize);
    EXPECT_EQ(chart.bottom(), 0.0);
    EXPECT_EQ(chart.top(), 10.0);
    EXPECT_TRUE(chart.hasValueScale());
}

TEST(CategoryChartPositions, CategoriesAndValuesMapToPixels) {
    CCategoryChart chart;
    fill(chart, std::vector<double>(10, 0.0)); // top 10
    ASSERT_TRUE(chart.setValueStep(20.0));     // top 20
    chart.layout(kSize);
    // plot 51..632 (581 wide): 58.1 pixels per category, the point in its middle
    EXPECT_EQ(chart.categoryX(0), 80);
    // Category 3 has its middle at 51 + 3.5 x 58.1 = 254.35, truncated to 254.
    EXPECT_EQ(chart.categoryX(3), 254);
    EXPECT_EQ(chart.categoryX(9), 602);
    // plot 3..267 (264 high) for 0..20
    EXPECT_EQ(chart.valueY(0.0), 267);
    EXPECT_EQ(chart.valueY(10.0), 135);
    // Here the distance is truncated before the subtraction: 3 x 13.2 = 39.6 becomes 39, and 267 -
    // 39 = 228. Truncating the final 227.4 would give 227.
    EXPECT_EQ(chart.valueY(3.0), 228);
    EXPECT_EQ(chart.valueY(20.0), 3);
}

TEST(CategoryChartPositions, LabelStepTwoLabelsAndGridsEverySecondCategory) {
    CCategoryChart chart;
    SetupPacketChart(chart);
    // Without a title the plot spans 3 to 267, which the label boxes below rely on.
    chart.setTitle(QString());
    chart.setLabelStep(2);
    chart.layout(kSize);
    // Lines run through the middles of categories 0, 2, 4, 6 and 8, and a last one closes the plot
    // at its right edge, 632.
    EXPECT_EQ(chart.categoryGridXs(), (std::vector<int>{80, 196, 312, 428, 544, 632}));
    const std::vector<CategoryLabelSlot> labels = chart.categoryLabelSlots();
    ASSERT_EQ(labels.size(), 5u);
    for (std::size_t i = 0; i < labels.size(); ++i) {
        EXPECT_EQ(labels[i].index, static_cast<int>(2 * i));
    }
    // A box stays one category wide, 58.1 pixels, even when every second label is skipped: the
    // next one starts at 51 + 116.2, truncated to 167.
    EXPECT_EQ(labels[0].box, (ChartRect{51, 267, 109, 297}));
    EXPECT_EQ(labels[1].box, (ChartRect{167, 267, 225, 297}));
}

TEST(CategoryChartPositions, ValuesFarOutsideTheRangeStayWithinPainterCoordinates) {
    CCategoryChart chart;
    fill(chart, {1e300, 1.0, 2.0}, 0); // value 0 is not in the range and lies far above it
    fill(chart, {-1e300, 1.0}, 1);     // and far below it
    chart.layout(kSize);
    ASSERT_TRUE(chart.hasValueScale());
    EXPECT_EQ(chart.top(), 10.0);
    // Converting a double beyond the range of int is undefined in C++, so the position has to be
    // limited first. Pixel y grows downwards, hence the negative limit for the huge positive
    // value.
    EXPECT_GE(chart.valueY(1e300), -(1 << 20));
    EXPECT_LE(chart.valueY(-1e300), 1 << 20);
}

} // namespace
} // namespace quilvorn::charts
