#pragma once

#include "charts/colour.h"

#include <QString>
#include <optional>
#include <vector>

namespace quilvorn::charts {

// Pen styles of axis markers, numbered as the chart callers pass them.
inline constexpr int kPenSolid = 0;
inline constexpr int kPenDash = 1;
inline constexpr int kPenDot = 2;
inline constexpr int kPenDashDot = 3;
inline constexpr int kPenDashDotDot = 4;

// A line across the plot at a value of an axis (vertical for the X axis, horizontal for Y).
struct AxisMarker {
    double value = 0.0;
    ColorRef colour = kColourBlack;
    int penStyle = kPenSolid;
};

// One axis of a RangeChart: label, number format, range and ticks, markers, grid.
class RangeAxis {
public:
    static constexpr int kMaxMarkers = 16;
    static constexpr int kMaxTicks = 1000;

    void setLabel(const QString& label) { m_label = label; }
    [[nodiscard]] const QString& label() const { return m_label; }

    // A printf format for one double (see isDisplayFormat); another format shows "%g".
    void setDisplayFormat(const QString& format) { m_format = format; }
    [[nodiscard]] const QString& displayFormat() const { return m_format; }
    [[nodiscard]] QString formatValue(double value) const;

    // A fixed range; step 0 picks tick steps automatically. False, and nothing changes, when
    // the bounds are not finite with minimum < maximum or the step is negative or not finite.
    bool setRange(double minimum, double maximum, double step);
    // Until a range is set the axis spans the data it is given (see RangeChart).
    [[nodiscard]] bool hasFixedRange() const { return m_fixedRange; }
    [[nodiscard]] double minimum() const { return m_minimum; }
    [[nodiscard]] double maximum() const { return m_maximum; }
    [[nodiscard]] double step() const { return m_step; }

    // False for an index outside 0..kMaxMarkers-1.
    bool setMarker(int index, double value, ColorRef colour, int penStyle);
    [[nodiscard]] std::optional<AxisMarker> marker(int index) const;
    [[nodiscard]] const std::vector<std::optional<AxisMarker>>& markers() const {
        return m_markers;
    }

    void setGrid(bool on) { m_grid = on; }
    [[nodiscard]] bool grid() const { return m_grid; }
    // Short lines in the curves' colours beside the axis label.
    void setCurveSymbols(bool on) { m_curveSymbols = on; }
    [[nodiscard]] bool curveSymbols() const { return m_curveSymbols; }

    // Tick values within [low, high]: the fixed step when set (and not too fine), otherwise a
    // step of 1, 2 or 5 times a power of ten giving at most maxTicks intervals.
    [[nodiscard]] std::vector<double> ticks(double low, double high, int maxTicks) const;

private:
    QString m_label;
    QString m_format = QStringLiteral("%g");
    bool m_fixedRange = false;
    double m_minimum = 0.0;
    double m_maximum = 1.0;
    double m_step = 0.0;
    std::vector<std::optional<AxisMarker>> m_markers;
    bool m_grid = true;
    bool m_curveSymbols = true;
};

} // namespace quilvorn::charts
