#include "chart_images.h"
#include "charts/range_chart.h"
#include "charts/speed_charts.h"

#include <gtest/gtest.h>
#include <optional>
#include <vector>

namespace quilvorn::charts {
namespace {

using testing::colourAt;
using testing::countColour;
using testing::countColourOutside;
using testing::kBlue;
using testing::kRed;
using testing::kWhite;

const QSize kSize(640, 300);

class RangeChartImage : public testing::ChartFileTest {
protected:
    // The page's chart for a medium of `capacity` MiB, saved and read back; m_chart keeps the
    // layout it was saved with. yTop fixes the rate axis at 0 to yTop instead.
    QImage render(std::int64_t capacity, const std::vector<double>& read,
                  const std::vector<double>& write, std::optional<double> yTop = std::nullopt) {
        SetupRangeChart(m_chart);
        MarkRangeChartCapacity(m_chart, capacity);
        RefreshRangeChart(m_chart, capacity, read, write);
        if (yTop) {
            m_chart.yAxis().setRange(0.0, *yTop, 0.0);
        }
        const QString file = path("range.bmp");
        EXPECT_TRUE(m_chart.saveBitmap(file, kSize));
        const QImage image = loadBmp(file);
        EXPECT_EQ(image.size(), kSize);
        return image;
    }

    QPoint at(double position, double rate) const { return m_chart.pixelOf(position, rate); }

    RangeChart m_chart;
};

// Which colour is which: with no rates yet, the only blue and red in the plot's top right
// (above the 8 MB/s line, right of the capacity's middle) are the legend's.
TEST_F(RangeChartImage, ALegendNamesReadInBlueAndWriteInRed) {
    const QImage image = render(200, {}, {});
    const QRect plot = m_chart.plotRect();
    const QRect corner(plot.left() + plot.width() * 3 / 4, plot.top(), plot.width() / 4,
                       plot.height() / 4);
    EXPECT_GT(countColour(image, corner, kBlue), 5);
    EXPECT_GT(countColour(image, corner, kRed), 5);
}

TEST_F(RangeChartImage, ReadIsBlueAndWriteIsRedOverAWhitePlot) {
    const QImage image = render(200, std::vector<double>(200, 10.0), std::vector<double>(200, 4.0));
    EXPECT_EQ(colourAt(image, at(30, 10.0)), kBlue);
    EXPECT_EQ(colourAt(image, at(30, 4.0)), kRed);
    EXPECT_EQ(colourAt(image, at(30, 7.0)), kWhite);
    EXPECT_EQ(colourAt(image, at(30, 11.0)), kWhite);
    EXPECT_EQ(colourAt(image, {2, 2}), kWhite);
    const QRect plot = m_chart.plotRect();
    EXPECT_EQ(at(0, 0.0), plot.bottomLeft());
    EXPECT_EQ(at(200, 15.0), plot.topRight());
}

// A card faster than 15 MB/s: the rate axis rises to a round value above its fastest rate,
// so its curves lie in the plot, and the 8 MB/s marker stays where it was.
TEST_F(RangeChartImage, TheRateAxisRisesAboveTheFastestRate) {
    std::vector<double> read(300, 21.0);
    read[100] = 43.0;
    const std::vector<double> write(300, 12.0);
    const QImage image = render(300, read, write);
    EXPECT_EQ(m_chart.yMaximum(), 45.0);
    const QRect plot = m_chart.plotRect();
    EXPECT_EQ(countColourOutside(image, plot, kBlue), 0);
    EXPECT_EQ(colourAt(image, at(30, 21.0)), kBlue);
    EXPECT_EQ(colourAt(image, at(100, 43.0)), kBlue);
    EXPECT_EQ(colourAt(image, at(30, 12.0)), kRed);
    const QRect markerRow(plot.left(), at(0, 8.0).y(), plot.width(), 1);
    EXPECT_GT(countColour(image, markerRow, kBlue), plot.width() / 3);
}

TEST_F(RangeChartImage, RatesAboveAFixedRangeAreClippedToThePlot) {
    std::vector<double> read(300, 10.0);
    read[100] = 40.0;                                         // a spike through the top
    std::fill(read.begin() + 200, read.begin() + 220, 100.0); // a stretch above it
    const std::vector<double> write(300, 30.0);               // entirely above the range
    const QImage image = render(300, read, write, 15.0);
    const QRect plot = m_chart.plotRect();
    EXPECT_EQ(countColourOutside(image, plot, kBlue), 0);
    EXPECT_EQ(countColourOutside(image, plot, kRed), 0);
    // The spike rises between the columns of positions 99 and 101 up to the plot's top row.
    const int x99 = at(99, 0.0).x();
    const int x101 = at(101, 0.0).x();
    EXPECT_GT(countColour(image, QRect(x99, plot.top(), x101 - x99 + 1, 1), kBlue), 0);
    EXPECT_GT(countColour(image, QRect(x99, at(0, 13.0).y(), x101 - x99 + 1, 1), kBlue), 0);
    // So does the climb into the stretch above; within it nothing is drawn.
    const int x199 = at(199, 0.0).x();
    const int x200 = at(200, 0.0).x();
    EXPECT_GT(countColour(image, QRect(x199, plot.top(), x200 - x199 + 1, 1), kBlue), 0);
    EXPECT_EQ(colourAt(image, at(210, 13.0)), kWhite);
    EXPECT_EQ(colourAt(image, {at(210, 0.0).x(), plot.top()}), kWhite);
}

TEST_F(RangeChartImage, MarkersAreDashedLines) {
    const QImage image = render(100, {}, {});
    const QRect plot = m_chart.plotRect();
    const QRect markerRow(plot.left(), at(0, 8.0).y(), plot.width(), 1);
    const QRect markerColumn(at(50, 0.0).x(), plot.top(), 1, plot.height() - 1);
    EXPECT_GT(countColour(image, markerRow, kBlue), plot.width() / 3);
    // (The gaps show the white plot or a grey grid line beneath.)
    EXPECT_LT(countColour(image, markerRow, kBlue), plot.width() * 4 / 5);
    EXPECT_GT(countColour(image, markerColumn, kRed), plot.height() / 3);
    EXPECT_GT(countColour(image, markerColumn, kWhite), plot.height() / 5);
}

TEST_F(RangeChartImage, TheLastPositionIsDrawn) {
    const QImage image = render(8, {5, 5, 5, 5, 5, 5, 5, 12}, std::vector<double>(8, 1.0));
    EXPECT_EQ(colourAt(image, at(7, 12.0)), kBlue);
    EXPECT_EQ(colourAt(image, at(7, 1.0)), kRed);
}

TEST_F(RangeChartImage, AHugeMediumKeepsEveryDipAndItsEnd) {
    const std::int64_t positions = 100000;
    std::vector<double> read(positions, 10.0);
    read[54321] = 1.0;
    read[positions - 1] = 13.0;
    const QImage image = render(positions, read, std::vector<double>(positions, 3.0));
    const int dipColumn = at(54321, 0.0).x();
    for (double rate : {1.0, 4.0, 9.0}) {
        EXPECT_EQ(colourAt(image, {dipColumn, at(0, rate).y()}), kBlue) << rate;
    }
    EXPECT_EQ(colourAt(image, at(20000, 1.0)), kWhite);
    EXPECT_EQ(colourAt(image, at(70000, 10.0)), kBlue);
    EXPECT_EQ(colourAt(image, at(double(positions - 1), 13.0)), kBlue); // not cut at 16384
    EXPECT_EQ(colourAt(image, at(90000, 3.0)), kRed);
}

TEST_F(RangeChartImage, ConvenienceRenderMatchesThePagesChart) {
    const std::vector<double> read(64, 6.0);
    const QString file = path("cli-range.bmp");
    ASSERT_TRUE(RenderRangeChartBmp(file, 64, read, {}));
    const QImage image = loadBmp(file);
    ASSERT_EQ(image.size(), kDefaultChartSize);
    render(64, read, {});
    EXPECT_EQ(image, loadBmp(path("range.bmp")));
}

TEST_F(RangeChartImage, FailsSilentlyWhereNoFileCanBeWritten) {
    RangeChart chart;
    SetupRangeChart(chart);
    EXPECT_FALSE(chart.saveBitmap(path("range.bmp"))); // never laid out: no size yet
    EXPECT_FALSE(chart.saveBitmap(path("no/such/folder/range.bmp"), kSize));
    EXPECT_FALSE(chart.saveBitmap(path("range.bmp"), QSize(640, 0)));
}

TEST(RangeChartDrawing, UnorderedPointsAreJoinedAsGiven) {
    RangeChart chart;
    chart.setPlotBackground(kColourWhite);
    ASSERT_TRUE(chart.setCurveData(std::vector<CurvePoint>{{0, 0}, {10, 10}, {5, 0}}, 0));
    chart.setCurveColour(0, kColourBlue);
    ASSERT_TRUE(chart.xAxis().setRange(0, 10, 0));
    ASSERT_TRUE(chart.yAxis().setRange(0, 10, 0));
    const QImage image = testing::paintOnScreen(chart, kSize);
    // On the way back from (10, 10) to (5, 0): the middle of that segment.
    const QPoint middle = chart.pixelOf(7.5, 5.0);
    EXPECT_GT(countColour(image, QRect(middle - QPoint(1, 1), QSize(3, 3)), kBlue), 0);
}

TEST(RangeChartDrawing, LegendAndCurveSymbolsShowTheCurveColours) {
    RangeChart chart;
    ASSERT_TRUE(chart.setCurveData(std::vector<CurvePoint>{{0, 0}, {10, 0}}, 0));
    chart.setCurveColour(0, kColourBlue);
    chart.setCurveName(0, "Read");
    chart.xAxis().setLabel("Pos(MB)");
    ASSERT_TRUE(chart.yAxis().setRange(0, 10, 0));
    const QImage shown = testing::paintOnScreen(chart, kSize);
    const QRect plot = chart.plotRect();
    const QRect aboveTheCurve = plot.adjusted(0, 0, 0, -5);
    EXPECT_GT(countColour(shown, aboveTheCurve, kBlue), 5); // legend swatch
    EXPECT_GT(countColourOutside(shown, plot, kBlue), 5);   // symbol beside "Pos(MB)"
    chart.setLegend(false);
    chart.xAxis().setCurveSymbols(false);
    const QImage plain = testing::paintOnScreen(chart, kSize);
    EXPECT_EQ(countColour(plain, aboveTheCurve, kBlue), 0);
    EXPECT_EQ(countColourOutside(plain, plot, kBlue), 0);
}

} // namespace
} // namespace quilvorn::charts
