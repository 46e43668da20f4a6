/*
 * Shows a write run as one curve on a RangeChart. Setup comes first and ends with a refresh
 * without samples, so an unused chart already has valid axes. Each refresh replaces the points,
 * both axis ranges and the cache marker, then asks for a redraw, so nothing is left from an
 * earlier run. The picture function does both on a chart of its own.
 */
#include "charts/sustain_chart.h"

#include "charts/speed_charts.h"

#include <algorithm>
#include <vector>

namespace quilvorn::charts {

namespace {

constexpr int kCacheMarker = 0;
// Where a marker is not drawn: before the plot's start.
constexpr double kNoMarker = -1.0;

} // namespace

void SetupSustainChart(RangeChart& chart) {
    // A placeholder point for curve 0, replaced by the refresh at the end.
    const CurvePoint origin{};
    chart.setCurveData(std::span<const CurvePoint>(&origin, 1), 0);
    chart.setCurveName(0, QStringLiteral("Write"));
    chart.setCurveColour(0, kColourRed);
    chart.setInteractiveEditing(false);
    chart.xAxis().setGrid(false);
    chart.xAxis().setLabel(QStringLiteral("Written (GiB)"));
    chart.xAxis().setCurveSymbols(false);
    chart.xAxis().setDisplayFormat(QStringLiteral("%3.2f"));
    chart.yAxis().setLabel(QStringLiteral("Speed"));
    chart.yAxis().setCurveSymbols(false);
    chart.yAxis().setDisplayFormat(QStringLiteral("%2.1f"));
    chart.setPlotBackground(kColourWhite);
    chart.setLegend(true);
    RefreshSustainChart(chart, {}, 0, std::nullopt);
}

void RefreshSustainChart(RangeChart& chart, std::span<const engines::RateSample> samples,
                         std::uint64_t passBytes, std::optional<std::uint64_t> cacheBytes) {
    std::vector<CurvePoint> points;
    points.reserve(samples.size() + 1);
    // Starts the line on the Y axis at the first sample's rate, as samples are plotted at their
    // end. It also keeps points from being empty, which points.back() below relies on.
    points.push_back({0.0, samples.empty() ? 0.0 : samples.front().megabytesPerSecond()});
    double fastest = 0.0;
    for (const engines::RateSample& sample : samples) {
        const double rate = sample.megabytesPerSecond();
        points.push_back(
            {static_cast<double>(sample.bytesBefore + sample.bytes) / kBytesPerGiB, rate});
        fastest = std::max(fastest, rate);
    }
    // Must be read before points is moved away. Samples that run past passBytes widen the axis.
    const double end = std::max(static_cast<double>(passBytes) / kBytesPerGiB, points.back().x);
    chart.setCurveData(std::move(points), 0);
    // With no pass size and no samples the end is 0, so the axis falls back to 1 GiB rather than
    // an empty range.
    chart.xAxis().setRange(0.0, end > 0.0 ? end : 1.0, 0.0);
    chart.yAxis().setRange(0.0, RateAxisTop(fastest), 0.0);
    // The marker is set on each refresh, so an unknown cache end moves an earlier line out of the
    // plot.
    chart.xAxis().setMarker(
        kCacheMarker, cacheBytes ? static_cast<double>(*cacheBytes) / kBytesPerGiB : kNoMarker,
        kColourRed, kPenDash);
    chart.redraw();
}

QImage SustainChartImage(std::span<const engines::RateSample> samples, std::uint64_t passBytes,
                         std::optional<std::uint64_t> cacheBytes, QSize size) {
    RangeChart chart;
    SetupSustainChart(chart);
    RefreshSustainChart(chart, samples, passBytes, cacheBytes);
    return chart.bitmap(size);
}

} // namespace quilvorn::charts
