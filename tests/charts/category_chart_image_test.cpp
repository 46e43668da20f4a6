#include "chart_images.h"
#include "charts/category_chart.h"
#include "charts/speed_charts.h"

#include <QDir>
#include <QFileInfo>
#include <QFontMetrics>
#include <gtest/gtest.h>
#include <vector>

namespace quilvorn::charts {
namespace {

using testing::colourAt;
using testing::countColour;
using testing::kBlack;
using testing::kBlue;
using testing::kRed;
using testing::kWhite;
using testing::paintOnScreen;

const QSize kSize(640, 300);

// A white chart without title, labels or value grid, whose series 0 holds `values` in blue
// with the given style; series 1 (drawing nothing) pins the range to start at 0.
CCategoryChart plainChart(const std::vector<double>& values, int style = kStyleLine) {
    CCategoryChart chart;
    chart.setBackgroundColour(kColourWhite);
    chart.setSeriesColour(0, kColourBlue);
    chart.setSeriesStyle(0, style);
    chart.setSeriesStyle(1, 0);
    for (double v : values) {
        chart.addValue(0, v);
        chart.addValue(1, 0.0);
    }
    return chart;
}

class PacketChartImage : public testing::ChartFileTest {};

// Which colour is which: a legend right of the title, above the plot, where it hides no value.
TEST_F(PacketChartImage, ALegendNamesReadInBlueAndWriteInRed) {
    const QImage image = charts::PacketChartImage(engines::PacketResults{}, kSize);
    CCategoryChart twin;
    SetupPacketChart(twin);
    twin.layout(kSize);
    const QRect titleRow = twin.titleRect().toQRect();
    ASSERT_GT(titleRow.height(), 0);
    EXPECT_GT(countColour(image, titleRow, kBlue), 5);
    EXPECT_GT(countColour(image, titleRow, kRed), 5);
}

TEST_F(PacketChartImage, ShowsReadInBlueAndWriteInRedOnWhite) {
    engines::PacketResults results{};
    for (std::size_t i = 0; i < engines::kPacketSizeCount; ++i) {
        results[2 * i] = 10.0 + static_cast<double>(i);          // read 10..19 MB/s
        results[2 * i + 1] = 2.0 + static_cast<double>(i) / 2.0; // write 2..6.5 MB/s
    }
    const QString file = path("Default CardResultdatapacket.bmp");
    ASSERT_TRUE(RenderPacketChartBmp(file, results));
    const QImage image = loadBmp(file);
    ASSERT_FALSE(image.isNull());
    EXPECT_EQ(image.size(), kSize);

    // The same chart laid out at the same size tells where the points are.
    CCategoryChart twin;
    SetupPacketChart(twin);
    RefreshPacketChart(twin, results);
    twin.layout(kSize);
    ASSERT_EQ(twin.top(), 20.0);
    EXPECT_EQ(colourAt(image, {4, 150}), kWhite); // between the frame and the outer rectangle
    EXPECT_EQ(colourAt(image, {0, 150}), kBlack); // the frame
    for (int i : {1, 4, 8}) {
        const int x = twin.categoryX(i);
        EXPECT_EQ(colourAt(image, {x, twin.valueY(10.0 + i)}), kBlue) << "read " << i;
        EXPECT_EQ(colourAt(image, {x, twin.valueY(10.0 + i) - 4}), kBlue) << "diamond tip " << i;
        EXPECT_EQ(colourAt(image, {x, twin.valueY(2.0 + i / 2.0)}), kRed) << "write " << i;
        EXPECT_EQ(colourAt(image, {x + 20, twin.valueY(9.0)}), kWhite) << "between " << i;
    }
    // Title and labels are black text in their rectangles.
    EXPECT_GT(countColour(image, twin.titleRect().toQRect(), kBlack), 50);
    EXPECT_GT(countColour(image, twin.categoryLabelRect().toQRect().adjusted(0, 2, 0, 0), kBlack),
              50);
}

TEST_F(PacketChartImage, IsAStandardUncompressedBmp) {
    const QString file = path("datapacket.bmp");
    ASSERT_TRUE(RenderPacketChartBmp(file, engines::PacketResults{}, QSize(300, 120)));
    QFile bmp(file);
    ASSERT_TRUE(bmp.open(QIODevice::ReadOnly));
    const QByteArray header = bmp.read(54);
    ASSERT_EQ(header.size(), 54);
    const auto u16 = [&header](int at) {
        return static_cast<unsigned char>(header[at]) | static_cast<unsigned char>(header[at + 1])
                                                            << 8;
    };
    EXPECT_EQ(header.left(2), QByteArray("BM"));
    EXPECT_EQ(u16(18), 300); // width
    EXPECT_EQ(u16(22), 120); // height
    EXPECT_EQ(u16(28), 24);  // bits per pixel
    EXPECT_EQ(u16(30), 0);   // BI_RGB
    EXPECT_EQ(bmp.size(), 54 + 300 * 3 * 120);
}

TEST_F(PacketChartImage, FailsSilentlyWhereNoFileCanBeWritten) {
    EXPECT_FALSE(RenderPacketChartBmp(path("missing/folder/x.bmp"), engines::PacketResults{}));
    EXPECT_FALSE(RenderPacketChartBmp(path("x.bmp"), engines::PacketResults{}, QSize(0, 100)));
    CCategoryChart chart;
    EXPECT_FALSE(chart.saveBitmap(path("never-painted.bmp"))); // no client size yet
    EXPECT_FALSE(QFileInfo::exists(path("never-painted.bmp")));
}

TEST_F(PacketChartImage, SavesAtTheLastPaintedSizeUnderALongPath) {
    CCategoryChart chart;
    SetupPacketChart(chart);
    paintOnScreen(chart, QSize(420, 150));
    QString folder = m_dir.path();
    for (int i = 0; i < 6; ++i) {
        folder += "/" + QString(60, QChar('a' + i));
    }
    ASSERT_TRUE(QDir().mkpath(folder));
    const QString file = folder + "/" + QString(100, 'p') + "datapacket.bmp";
    ASSERT_GT(file.size(), 500);
    ASSERT_TRUE(chart.saveBitmap(file));
    EXPECT_EQ(loadBmp(file).size(), QSize(420, 150));
}

TEST(CategoryChartImage, SeriesLieOverTheAxesOnScreenAndUnderThemInTheBitmap) {
    CCategoryChart chart = plainChart({0.0, 0.0, 0.0}); // points on the category axis
    const QImage screen = paintOnScreen(chart, kSize);
    const QPoint onAxis(chart.categoryX(1) + 20, chart.plotRect().bottom);
    EXPECT_EQ(colourAt(screen, onAxis), kBlue);

    QTemporaryDir dir;
    const QString file = dir.filePath("order.bmp");
    ASSERT_TRUE(chart.saveBitmap(file, kSize));
    const QImage saved(file, "BMP");
    EXPECT_EQ(colourAt(saved, onAxis), kBlack);
    EXPECT_EQ(colourAt(saved, onAxis + QPoint(0, -1)), kBlue); // the line's other row
}

TEST(CategoryChartImage, SeriesZeroLiesOnTop) {
    CCategoryChart chart = plainChart({5.0, 5.0, 5.0});
    chart.setSeriesStyle(1, kStyleLine);
    chart.setSeriesColour(1, kColourRed);
    for (int i = 0; i < 3; ++i) {
        chart.setValue(1, i, 5.0);
    }
    const QImage screen = paintOnScreen(chart, kSize);
    const QPoint between(chart.categoryX(1) + 30, chart.valueY(5.0));
    EXPECT_EQ(colourAt(screen, between), kBlue);
}

TEST(CategoryChartImage, MarkersHaveTheirShapeTwoWidthsAroundThePoint) {
    // (dx, dy) from the point, in units of the width w = 4, so 2 is the marker's reach.
    struct Offset {
        int dx;
        int dy;
    };
    const struct {
        int marker;
        std::vector<Offset> filled;
        std::vector<Offset> empty;
    } cases[] = {
        {kMarkerDiamond, {{0, 0}, {2, 0}, {-2, 0}, {0, 2}, {0, -2}}, {{2, 2}, {-2, -2}, {3, 0}}},
        {kMarkerSquare, {{0, 0}, {2, 0}, {2, 2}, {-2, -2}, {-2, 2}}, {{3, 0}, {0, 3}}},
        {kMarkerCircle, {{0, 0}, {2, 0}, {0, 2}, {-2, 0}}, {{2, 2}, {-2, -2}, {3, 0}}},
        {kMarkerTriangle, {{0, -2}, {2, 2}, {-2, 2}, {0, 1}}, {{2, -2}, {-2, -2}, {0, 3}}},
        {kMarkerNone, {}, {{0, 1}, {1, 0}}},
        {3, {}, {{0, 1}, {1, 0}}}, // not a marker: nothing
    };
    for (const auto& c : cases) {
        // One point, between empty slots: only its marker is drawn.
        CCategoryChart chart = plainChart({kEmptyValue, kEmptyValue, 10.0, kEmptyValue});
        chart.setSeriesWidth(0, 4);
        chart.setSeriesMarker(0, c.marker);
        const QImage screen = paintOnScreen(chart, kSize);
        const QPoint at(chart.categoryX(2), chart.valueY(10.0));
        ASSERT_EQ(at.y(), 135);
        for (const Offset& o : c.filled) {
            EXPECT_EQ(colourAt(screen, at + QPoint(4 * o.dx, 4 * o.dy)), kBlue)
                << "marker " << c.marker << " at " << o.dx << "w, " << o.dy << "w";
        }
        for (const Offset& o : c.empty) {
            EXPECT_NE(colourAt(screen, at + QPoint(4 * o.dx, 4 * o.dy)), kBlue)
                << "marker " << c.marker << " at " << o.dx << "w, " << o.dy << "w";
        }
    }
}

TEST(CategoryChartImage, BarsAndAreasFillDownToZero) {
    CCategoryChart bars = plainChart({10.0, 10.0, 10.0}, kStyleBars);
    const QImage barImage = paintOnScreen(bars, kSize);
    const int x = bars.categoryX(1);
    // half a bar = 0.05 x width 2 x 193.67 pixels per category = 19 pixels
    EXPECT_EQ(colourAt(barImage, {x + 15, bars.valueY(5.0)}), kBlue);
    EXPECT_EQ(colourAt(barImage, {x - 18, bars.valueY(1.0)}), kBlue);
    EXPECT_EQ(colourAt(barImage, {x + 25, bars.valueY(5.0)}), kWhite);
    EXPECT_EQ(colourAt(barImage, {x + 15, bars.valueY(15.0)}), kWhite);

    CCategoryChart area = plainChart({10.0, 10.0, 10.0}, kStyleArea);
    const QImage areaImage = paintOnScreen(area, kSize);
    const int middle = (area.categoryX(0) + area.categoryX(1)) / 2;
    EXPECT_EQ(colourAt(areaImage, {middle, area.valueY(5.0)}), kBlue);
    EXPECT_EQ(colourAt(areaImage, {middle, area.valueY(15.0)}), kWhite);
    EXPECT_EQ(colourAt(areaImage, {area.categoryX(2) + 10, area.valueY(5.0)}), kWhite);

    CCategoryChart none = plainChart({10.0, 10.0, 10.0}, 3); // not a style: nothing
    const QImage noneImage = paintOnScreen(none, kSize);
    EXPECT_EQ(countColour(noneImage, noneImage.rect(), kBlue), 0);
}

TEST(CategoryChartImage, EmptySlotsAreBridged) {
    CCategoryChart chart = plainChart({0.0, 10.0, kEmptyValue, 10.0});
    const QImage screen = paintOnScreen(chart, kSize);
    EXPECT_EQ(colourAt(screen, {chart.categoryX(2) + 10, chart.valueY(10.0)}), kBlue);
}

TEST(CategoryChartImage, LabelStepTwoLeavesEveryOtherCategoryUnlabelledAndUngridded) {
    CCategoryChart chart;
    SetupPacketChart(chart);
    chart.setLabelStep(2);
    const QImage screen = paintOnScreen(chart, kSize);
    const std::vector<CategoryLabelSlot> labels = chart.categoryLabelSlots();
    ASSERT_GE(labels.size(), 2u);
    // Boxes below the category axis (and the series on it).
    const ChartRect first = labels[0].box;
    const QRect skipped(first.right, first.top + 2, labels[1].box.left - first.right,
                        first.height() - 2);
    EXPECT_GT(countColour(screen, first.toQRect().adjusted(0, 2, 0, 0), kBlack), 20); // "8k"
    EXPECT_EQ(countColour(screen, skipped, kBlack), 0);                               // no "16k"
    const int y = chart.valueY(11.0); // between grid lines, above the zero-valued series
    EXPECT_EQ(colourAt(screen, {chart.categoryGridXs()[1], y}), kBlack);
    EXPECT_EQ(colourAt(screen, {chart.categoryX(1), y}), kWhite);
}

// "128k256k512k" at the page's size once: each label is drawn in a font that fits its slot,
// so the border columns between slots stay clear of ink, at any size of the chart.
TEST(CategoryChartImage, PacketLabelsKeepClearOfEachOther) {
    // Ink: anything but the white background (text is drawn smoothed).
    const auto ink = [](const QImage& image, const QRect& area) {
        return area.width() * area.height() - countColour(image, area, kWhite);
    };
    for (const QSize size : {QSize(447, 137), QSize(640, 300), QSize(300, 90), QSize(1400, 300)}) {
        CCategoryChart chart;
        SetupPacketChart(chart);
        const QImage screen = paintOnScreen(chart, size);
        const QFontMetrics metrics(chart.categoryLabelFont());
        for (const CategoryLabelSlot& slot : chart.categoryLabelSlots()) {
            const QString label = *chart.categoryLabel(slot.index);
            EXPECT_LT(metrics.horizontalAdvance(label), slot.box.width()) << qPrintable(label);
            const QRect border(slot.box.left, slot.box.top + 2, 1, slot.box.height() - 2);
            EXPECT_EQ(ink(screen, border), 0)
                << qPrintable(label) << " at " << size.width() << "x" << size.height();
            // Still there, not shrunk away.
            EXPECT_GT(ink(screen, slot.box.toQRect().adjusted(1, 2, -1, 0)), 10)
                << qPrintable(label) << " at " << size.width() << "x" << size.height();
        }
    }
    // Where there is room, the labels are as tall as their rectangle allows.
    CCategoryChart wide;
    SetupPacketChart(wide);
    paintOnScreen(wide, QSize(1400, 300));
    EXPECT_GT(QFontMetrics(wide.categoryLabelFont()).height(),
              wide.categoryLabelRect().height() * 2 / 3);
}

// Fast media give four-digit rates: the numbers beside the value axis shrink to fit between
// their grid lines and beside the axis title rather than run into each other.
TEST(CategoryChartImage, ValueLabelsKeepClearOfEachOtherAndOfTheTitle) {
    engines::PacketResults results{};
    results[19] = 5950.0;
    for (const QSize size : {QSize(447, 137), QSize(640, 300)}) {
        CCategoryChart chart;
        SetupPacketChart(chart);
        RefreshPacketChart(chart, results);
        paintOnScreen(chart, size);
        const std::vector<ValueTick> ticks = chart.valueTicks();
        ASSERT_EQ(ticks.size(), 11u);
        const QFontMetrics metrics(chart.valueLabelFont());
        EXPECT_LE(metrics.height(), ticks[0].y - ticks[1].y) << size.width();
        const int titleColumn = (chart.plotRect().left - chart.bodyRect().left) / 2;
        for (const ValueTick& tick : ticks) {
            EXPECT_LE(metrics.horizontalAdvance(QString::asprintf("%g", tick.value)),
                      chart.plotRect().left - chart.bodyRect().left - titleColumn)
                << tick.value;
        }
    }
}

TEST(CategoryChartImage, WithoutAValueScaleOnlyTheFrameIsDrawn) {
    CCategoryChart chart; // no values: top == bottom
    chart.setBackgroundColour(kColourWhite);
    chart.setDivisions(10);
    const QImage screen = paintOnScreen(chart, kSize);
    const ChartRect plot = chart.plotRect();
    const QRect inside(plot.left + 1, plot.top, plot.width() - 2, plot.height() - 1);
    EXPECT_EQ(countColour(screen, inside, kBlack), 0);
    EXPECT_EQ(colourAt(screen, {plot.left, plot.top + 10}), kBlack); // the value axis
}

} // namespace
} // namespace quilvorn::charts
