#pragma once

#include "charts/category_chart.h"
#include "charts/range_chart.h"
#include "engines/speed/packet_sizes.h"

#include <QImage>
#include <QSize>
#include <QString>
#include <cstdint>
#include <span>

namespace quilvorn::charts {

// The Speed page's two charts, set up and filled the same way in the window, the command line
// and the report.

inline constexpr int kDefaultRangePositions = 512;
inline constexpr double kRangeChartTopMBps = 15.0; // the least top of the rate axis
inline constexpr double kRangeChartMarkerMBps = 8.0;
inline constexpr unsigned kRangeChartCursorFlags = 14;
// Size of the chart pictures of the report and the command line.
inline constexpr QSize kDefaultChartSize{640, 300};

// The top of a rate axis: 15 MB/s, or above a faster rate the next multiple of half its decade
// (16.2 -> 20, 23.4 -> 25, 95 -> 100, 180 -> 200, 1234 -> 1500), so that no measured rate lies
// above the plot and the axis still ends on a round number.
double RateAxisTop(double fastest);

// Range chart: read (curve 0, blue) and write (curve 1, red) rates over the position in MiB,
// with a dashed blue line at 8 MB/s and a legend naming the curves.
void SetupRangeChart(RangeChart& chart);
// Fills both curves with one point per MiB position: n = capacityMiB, or 512 when it is 0.
// Point i is (i, rangeRead[i]) and (i, rangeWrite[i]), 0 where a span is shorter than n (or
// empty: no range test yet). All n points are drawn. The Y axis spans 0 to 15 MB/s, or to a
// round value above the fastest rate shown where that is faster; the X axis 0 to n (512 when
// n is not positive).
void RefreshRangeChart(RangeChart& chart, std::int64_t capacityMiB,
                       std::span<const double> rangeRead, std::span<const double> rangeWrite);
// The red dashed line at the middle of the medium, set when the selected drive changes.
void MarkRangeChartCapacity(RangeChart& chart, std::int64_t capacityMiB);

// Packet chart: one category per packet size, labelled "8k" to "4M" (engines::kPacketSizes),
// read (series 0, blue) and write (series 1, red) as lines with diamond markers, values 0 until
// refreshed, and a legend naming them.
void SetupPacketChart(CCategoryChart& chart);
// Copies the results into the two series and requests a redraw.
void RefreshPacketChart(CCategoryChart& chart, const engines::PacketResults& results);

// Both charts as the report shows them, as pictures and written as BMP files.
QImage PacketChartImage(const engines::PacketResults& results, QSize size = kDefaultChartSize);
QImage RangeChartImage(std::int64_t capacityMiB, std::span<const double> rangeRead,
                       std::span<const double> rangeWrite, QSize size = kDefaultChartSize);
// False when the file cannot be written or the size is empty.
bool RenderPacketChartBmp(const QString& path, const engines::PacketResults& results,
                          QSize size = kDefaultChartSize);
bool RenderRangeChartBmp(const QString& path, std::int64_t capacityMiB,
                         std::span<const double> rangeRead, std::span<const double> rangeWrite,
                         QSize size = kDefaultChartSize);

} // namespace quilvorn::charts
