/*
 * Stores a series' values and reports their bounds; the series grows through addValue, while
 * setValue only overwrites slots that exist.
 */
#include "charts/chart_series.h"

#include <algorithm>
#include <climits>

namespace quilvorn::charts {

void CChartSeries::setWidth(int width) {
    m_width = std::clamp(width, kMinWidth, kMaxWidth);
}

bool CChartSeries::setValue(int index, double value) {
    if (index < 0 || index >= count()) {
        return false;
    }
    m_values[static_cast<std::size_t>(index)] = value;
    return true;
}

bool CChartSeries::addValue(double value) {
    // count() returns the size as an int, so the size must not exceed INT_MAX.
    if (m_values.size() >= static_cast<std::size_t>(INT_MAX)) {
        return false;
    }
    m_values.push_back(value);
    return true;
}

std::optional<double> CChartSeries::value(int index) const {
    if (index < 0 || index >= count()) {
        return std::nullopt;
    }
    return m_values[static_cast<std::size_t>(index)];
}

std::optional<ValueRange> CChartSeries::range() const {
    if (m_values.empty()) {
        return std::nullopt;
    }
    ValueRange range;
    // Inverted bounds let the first real value replace both: {empty, 7, 9} gives 7 to 9. If every
    // slot is empty they stay inverted, with bottom above top.
    if (m_values.front() == kEmptyValue) {
        range.bottom = kEmptyValue;
        range.top = -kEmptyValue;
    }
    for (std::size_t i = 1; i < m_values.size(); ++i) {
        const double v = m_values[i];
        if (v == kEmptyValue) {
            continue;
        }
        range.bottom = std::min(range.bottom, v);
        range.top = std::max(range.top, v);
    }
    return range;
}

} // namespace quilvorn::charts
