#pragma once

#include "charts/colour.h"

#include <limits>
#include <optional>
#include <vector>

namespace quilvorn::charts {

// A value equal to the largest finite double marks an empty slot: it is neither drawn nor
// counted in a range.
inline constexpr double kEmptyValue = std::numeric_limits<double>::max();

inline constexpr int kMarkerNone = 0;
inline constexpr int kMarkerTriangle = 1;
inline constexpr int kMarkerSquare = 2;
inline constexpr int kMarkerCircle = 4;
inline constexpr int kMarkerDiamond = 8;

inline constexpr int kStyleLine = 1;
inline constexpr int kStyleBars = 2;
inline constexpr int kStyleArea = 4;

struct ValueRange {
    double bottom = 0.0;
    double top = 0.0;
};

// One series of a CCategoryChart: value i belongs to category i.
class CChartSeries {
public:
    static constexpr int kMinWidth = 1;
    static constexpr int kMaxWidth = 10;

    // 1 line, 2 bars, 4 area; other values draw nothing.
    void setStyle(int style) { m_style = style; }
    [[nodiscard]] int style() const { return m_style; }
    void setColour(ColorRef colour) { m_colour = colour; }
    [[nodiscard]] ColorRef colour() const { return m_colour; }
    // Pen width of the line and unit of the marker size, clamped to 1..10.
    void setWidth(int width);
    [[nodiscard]] int width() const { return m_width; }
    // 0 none, 1 triangle, 2 square, 4 circle, 8 diamond; other values draw no marker.
    void setMarker(int marker) { m_marker = marker; }
    [[nodiscard]] int marker() const { return m_marker; }

    // False, and nothing changes, unless 0 <= index < count().
    bool setValue(int index, double value);
    // False only when the series cannot grow any further.
    bool addValue(double value);
    [[nodiscard]] std::optional<double> value(int index) const;
    [[nodiscard]] int count() const { return static_cast<int>(m_values.size()); }
    [[nodiscard]] const std::vector<double>& values() const { return m_values; }

    // Bottom and top of the values; nullopt when the series has no values. The bounds start
    // at 0 (or at the opposite extremes when value 0 is empty) and are widened by the values
    // from index 1 on: value 0 only chooses the starting bounds.
    [[nodiscard]] std::optional<ValueRange> range() const;

private:
    std::vector<double> m_values;
    ColorRef m_colour = kColourBlack;
    int m_marker = kMarkerNone;
    int m_width = 2;
    int m_style = kStyleLine;
};

} // namespace quilvorn::charts
