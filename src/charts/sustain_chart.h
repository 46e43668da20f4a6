#pragma once

#include "charts/range_chart.h"
#include "engines/promise/promise_run.h"

#include <QImage>
#include <QSize>
#include <QString>
#include <cstdint>
#include <optional>
#include <span>

namespace quilvorn::charts {

// The sustained write's chart, the same in the window and the report: the write rate (MB/s,
// 10^6 bytes a second) against GiB written, one point per sample at the bytes written by its
// end, and a dashed red line where the fast cache ended, once that is known.

void SetupSustainChart(RangeChart& chart);
// The X axis spans the pass (passBytes; the samples' end when that is 0), the Y axis 0 to a
// round rate above the fastest sample.
void RefreshSustainChart(RangeChart& chart, std::span<const engines::RateSample> samples,
                         std::uint64_t passBytes, std::optional<std::uint64_t> cacheBytes);

inline constexpr double kBytesPerGiB = 1024.0 * 1024.0 * 1024.0;

QImage SustainChartImage(std::span<const engines::RateSample> samples, std::uint64_t passBytes,
                         std::optional<std::uint64_t> cacheBytes, QSize size);

} // namespace quilvorn::charts
