/*
 * Keeps one axis's settings and works out where its ticks go. Refused input leaves the stored
 * range and markers as they were. The caller of ticks() passes the range in effect, which may come
 * from the data, so only the stored step matters there, not the stored bounds.
 */
#include "charts/range_axis.h"

#include "charts/display_format.h"

#include <algorithm>
#include <cmath>

namespace quilvorn::charts {

QString RangeAxis::formatValue(double value) const {
    return formatDisplayValue(m_format, value);
}

bool RangeAxis::setRange(double minimum, double maximum, double step) {
    if (!std::isfinite(minimum) || !std::isfinite(maximum) || !(minimum < maximum) ||
        !std::isfinite(maximum - minimum) || !std::isfinite(step) || step < 0.0) {
        return false;
    }
    m_fixedRange = true;
    m_minimum = minimum;
    m_maximum = maximum;
    m_step = step;
    return true;
}

bool RangeAxis::setMarker(int index, double value, ColorRef colour, int penStyle) {
    if (index < 0 || index >= kMaxMarkers) {
        return false;
    }
    const auto at = static_cast<std::size_t>(index);
    if (at >= m_markers.size()) {
        // Slots skipped by the resize stay empty, so indexes may be set in any order.
        m_markers.resize(at + 1);
    }
    m_markers[at] = AxisMarker{value, colour, penStyle};
    return true;
}

std::optional<AxisMarker> RangeAxis::marker(int index) const {
    if (index < 0 || static_cast<std::size_t>(index) >= m_markers.size()) {
        return std::nullopt;
    }
    return m_markers[static_cast<std::size_t>(index)];
}

std::vector<double> RangeAxis::ticks(double low, double high, int maxTicks) const {
    std::vector<double> result;
    const double span = high - low;
    if (!std::isfinite(low) || !std::isfinite(high) || !(span > 0.0) || !std::isfinite(span)) {
        return result;
    }
    const int intervals = std::clamp(maxTicks, 1, kMaxTicks);
    double step = m_step;
    // No step set, or one too fine for kMaxTicks. A span of 97 over 8 intervals needs 12.125, so
    // 10 is too small and 20 is taken; a raw step of 60 gets 100.
    if (!(step > 0.0) || span / step > kMaxTicks) {
        const double raw = span / intervals;
        const double magnitude = std::pow(10.0, std::floor(std::log10(raw)));
        step = 10.0 * magnitude;
        for (double nice : {1.0, 2.0, 5.0}) {
            if (nice * magnitude >= raw * (1.0 - 1e-9)) {
                step = nice * magnitude;
                break;
            }
        }
    }
    // The slack keeps a tick on low when the division rounds up slightly. Multiplying whole
    // numbers by step stops errors adding up.
    const double first = std::ceil(low / step - 1e-9);
    for (int i = 0; i <= kMaxTicks; ++i) {
        const double value = (first + i) * step;
        if (value > high + span * 1e-9) {
            break;
        }
        // Avoid printing -0 or 1e-17 for a tick that is zero.
        result.push_back(std::abs(value) < span * 1e-12 ? 0.0 : value);
    }
    return result;
}

} // namespace quilvorn::charts
