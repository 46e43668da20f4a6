/*
 * Configures and fills two charts: transfer rates over the position on the medium, and rates per
 * packet size. The setup functions create the curves or values and the fixed styling, the refresh
 * functions put in measured rates, and the image functions run both on a temporary chart and
 * render it. Index 0 is read and index 1 is write throughout. Setup has to come before refresh,
 * which for the packet chart only overwrites values that setup added.
 */
#include "charts/speed_charts.h"

#include "charts/bitmap_file.h"

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

namespace quilvorn::charts {

namespace {

// The index is the X value, and positions without a rate yet are 0: a count of 5 with 3 rates
// gives x from 0 to 4, the last two at 0. A count must not be negative, as it becomes the vector's
// size.
std::vector<CurvePoint> positionCurve(std::int64_t count, std::span<const double> rates) {
    std::vector<CurvePoint> points(static_cast<std::size_t>(count));
    for (std::size_t i = 0; i < points.size(); ++i) {
        points[i] = {static_cast<double>(i), i < rates.size() ? rates[i] : 0.0};
    }
    return points;
}

double rateAxisTop(std::int64_t count, std::span<const double> read,
                   std::span<const double> write) {
    double fastest = 0.0;
    for (auto rates : {read, write}) {
        // Only rates that will be drawn may raise the axis. The minimum is needed because first()
        // must not ask for more elements than the span has.
        const auto shown = rates.first(std::min(rates.size(), static_cast<std::size_t>(count)));
        for (double rate : shown) {
            if (std::isfinite(rate)) {
                fastest = std::max(fastest, rate);
            }
        }
    }
    return RateAxisTop(fastest);
}

} // namespace

double RateAxisTop(double fastest) {
    // Written as a negation so that NaN also gets the default top.
    if (!(fastest > kRangeChartTopMBps)) {
        return kRangeChartTopMBps;
    }
    // The step is half a power of ten, and the result is the next multiple strictly above the
    // rate, so the peak stays below the top edge. Past the default top, 1234 has step 500 and
    // gives 1500, while 1500 itself gives 2000.
    const double step = std::pow(10.0, std::floor(std::log10(fastest))) / 2.0;
    return (std::floor(fastest / step) + 1.0) * step;
}

void SetupRangeChart(RangeChart& chart) {
    const CurvePoint origin{};
    // One placeholder point each brings the curves into being; 0 must come first, since a curve
    // can only be appended at the current count.
    chart.setCurveData(std::span<const CurvePoint>(&origin, 1), 0);
    chart.setCurveData(std::span<const CurvePoint>(&origin, 1), 1);
    chart.setCursorFlags(kRangeChartCursorFlags);
    chart.setInteractiveEditing(false);
    chart.xAxis().setGrid(false);
    chart.xAxis().setLabel(QStringLiteral("Pos(MB)"));
    chart.xAxis().setCurveSymbols(false);
    chart.yAxis().setCurveSymbols(false);
    chart.yAxis().setMarker(0, kRangeChartMarkerMBps, kColourBlue, kPenDash);
    chart.setPlotBackground(kColourWhite);
    // Which colour is which: the curves' names, "Read" in blue and "Write" in red.
    chart.setLegend(true);
    chart.redraw();
}

void RefreshRangeChart(RangeChart& chart, std::int64_t capacityMiB,
                       std::span<const double> rangeRead, std::span<const double> rangeWrite) {
    // A capacity of 0 selects the default number of positions. A negative one stays negative: the
    // old points are then kept and both axes take their default ranges.
    const std::int64_t n = capacityMiB == 0 ? kDefaultRangePositions : capacityMiB;
    chart.setInteractiveEditing(true);
    if (n > 0) {
        // Every filled point is handed over, the last measured position included.
        chart.setCurveData(positionCurve(n, rangeRead), 0);
        chart.setCurveData(positionCurve(n, rangeWrite), 1);
    }
    chart.setCurveName(0, QStringLiteral("Read"));
    chart.setCurveName(1, QStringLiteral("Write"));
    chart.xAxis().setDisplayFormat(QStringLiteral("%3.0f"));
    chart.yAxis().setDisplayFormat(QStringLiteral("%2.1f"));
    chart.yAxis().setRange(0.0, rateAxisTop(std::max<std::int64_t>(n, 0), rangeRead, rangeWrite),
                           0.0);
    chart.xAxis().setRange(0.0, n > 0 ? static_cast<double>(n) : kDefaultRangePositions, 0.0);
    chart.yAxis().setLabel(QStringLiteral("Speed"));
    chart.setCurveColour(0, kColourBlue);
    chart.setCurveColour(1, kColourRed);
    // The redraws requested by setCurveData() came before the names, ranges and colours were set,
    // and those setters request none.
    chart.redraw();
}

// Reuses marker slot 0, so a later call moves the marker instead of adding one. A capacity of 1001
// puts it at 500.
void MarkRangeChartCapacity(RangeChart& chart, std::int64_t capacityMiB) {
    // The marker sits on a whole MiB.
    chart.xAxis().setMarker(
        0, static_cast<double>(capacityMiB / 2), // NOLINT(bugprone-integer-division)
        kColourRed, kPenDash);
    chart.redraw();
}

void SetupPacketChart(CCategoryChart& chart) {
    for (std::size_t i = 0; i < engines::kPacketSizeCount; ++i) {
        chart.addValue(0, 0.0);
        chart.addValue(1, 0.0);
    }
    for (std::size_t i = 0; i < engines::kPacketSizeCount; ++i) {
        chart.setCategoryLabel(static_cast<int>(i),
                               QString::fromLatin1(engines::kPacketSizes[i].chartLabel));
    }
    for (int series = 0; series < 2; ++series) {
        chart.setSeriesStyle(series, kStyleLine);
        chart.setSeriesMarker(series, kMarkerDiamond);
        chart.setSeriesColour(series, series == 0 ? kColourBlue : kColourRed);
        chart.setSeriesWidth(series, 2);
    }
    chart.setDivisions(10);
    chart.setValueStep(20.0);
    chart.setTitle(QStringLiteral("Read/Write Speed Test"));
    chart.setLabelStep(1);
    chart.setValueAxisTitle(QStringLiteral("Speed (MB/s)"));
    chart.showValueLabels(true);
    chart.setBackgroundColour(kColourWhite);
    chart.setLegend({{QStringLiteral("Read"), kColourBlue}, {QStringLiteral("Write"), kColourRed}});
}

void RefreshPacketChart(CCategoryChart& chart, const engines::PacketResults& results) {
    for (std::size_t i = 0; i < engines::kPacketSizeCount; ++i) {
        // Results are interleaved by packet size, read before write: size 3 uses results[6] and
        // results[7].
        chart.setValue(0, static_cast<int>(i), results[2 * i]);
        chart.setValue(1, static_cast<int>(i), results[2 * i + 1]);
    }
    chart.redraw();
}

QImage PacketChartImage(const engines::PacketResults& results, QSize size) {
    CCategoryChart chart;
    SetupPacketChart(chart);
    RefreshPacketChart(chart, results);
    return chart.bitmap(size);
}

QImage RangeChartImage(std::int64_t capacityMiB, std::span<const double> rangeRead,
                       std::span<const double> rangeWrite, QSize size) {
    // A temporary chart has no redraw handler, so the redraw requests made while it is filled do
    // nothing; bitmap() does the only drawing.
    RangeChart chart;
    SetupRangeChart(chart);
    MarkRangeChartCapacity(chart, capacityMiB);
    RefreshRangeChart(chart, capacityMiB, rangeRead, rangeWrite);
    return chart.bitmap(size);
}

bool RenderPacketChartBmp(const QString& path, const engines::PacketResults& results, QSize size) {
    return writeBmpFile(PacketChartImage(results, size), path);
}

bool RenderRangeChartBmp(const QString& path, std::int64_t capacityMiB,
                         std::span<const double> rangeRead, std::span<const double> rangeWrite,
                         QSize size) {
    return writeBmpFile(RangeChartImage(capacityMiB, rangeRead, rangeWrite, size), path);
}

} // namespace quilvorn::charts
