#pragma once

#include "charts/colour.h"
#include "charts/range_axis.h"

#include <QImage>
#include <QRect>
#include <QSize>
#include <QString>
#include <functional>
#include <optional>
#include <span>
#include <utility>
#include <vector>

class QPainter;
class QFontMetrics;

namespace quilvorn::charts {

struct CurvePoint {
    double x = 0.0;
    double y = 0.0;
};

// A chart of curves over a continuous X axis (the Speed page's rates over the position on the
// medium). One X axis and one Y axis (index 0), each with a label, a number format, a range
// with ticks, markers and a grid; curves with a name and a colour; a plot background, an
// optional legend. Curves are clipped to the plot, so values outside a fixed range do not
// spill over the axes. Curves whose X values rise are drawn column by column, each pixel
// column reduced to the first, last, lowest and highest point that falls into it, so a curve
// of millions of points is drawn whole, in time proportional to its length, and no spike is
// lost.
class RangeChart {
public:
    static constexpr int kMaxCurves = 16;
    static constexpr unsigned kDefaultCursorFlags = 7;
    static constexpr ColorRef kDefaultPlotBackground = 0xF0F0F0;

    // Curve `curve` is created when it equals curveCount(), otherwise replaced; the points
    // are copied (or moved in). False, and nothing changes, for a curve number above
    // curveCount() or beyond kMaxCurves, or an axis index other than 0. Requests a redraw.
    bool setCurveData(std::span<const CurvePoint> points, int curve, int xAxis = 0, int yAxis = 0);
    bool setCurveData(std::vector<CurvePoint>&& points, int curve, int xAxis = 0, int yAxis = 0);
    [[nodiscard]] int curveCount() const { return static_cast<int>(m_curves.size()); }
    [[nodiscard]] std::span<const CurvePoint> curvePoints(int curve) const;
    bool setCurveName(int curve, const QString& name);
    [[nodiscard]] std::optional<QString> curveName(int curve) const;
    bool setCurveColour(int curve, ColorRef colour);
    [[nodiscard]] std::optional<ColorRef> curveColour(int curve) const;

    RangeAxis& xAxis() { return m_xAxis; }
    [[nodiscard]] const RangeAxis& xAxis() const { return m_xAxis; }
    RangeAxis& yAxis() { return m_yAxis; }
    [[nodiscard]] const RangeAxis& yAxis() const { return m_yAxis; }

    void setPlotBackground(ColorRef colour) { m_plotBackground = colour; }
    [[nodiscard]] ColorRef plotBackground() const { return m_plotBackground; }
    void setBackgroundColour(ColorRef colour) { m_background = colour; }
    [[nodiscard]] ColorRef backgroundColour() const { return m_background; }
    void setLegend(bool on) { m_legend = on; }
    [[nodiscard]] bool legend() const { return m_legend; }
    // Stored for the window that shows the chart; drawing does not depend on them.
    void setCursorFlags(unsigned flags) { m_cursorFlags = flags; }
    [[nodiscard]] unsigned cursorFlags() const { return m_cursorFlags; }
    void setInteractiveEditing(bool on) { m_interactiveEditing = on; }
    [[nodiscard]] bool interactiveEditing() const { return m_interactiveEditing; }

    // There is no window here: a redraw request goes to the handler a widget installs.
    void setRedrawHandler(std::function<void()> handler) { m_redrawHandler = std::move(handler); }
    void redraw();

    // Layout for a client rectangle: margins for labels, the plot, the ranges in effect.
    void layout(const QRect& client);
    [[nodiscard]] QRect clientRect() const { return m_client; }
    // The data area (inclusive pixel coordinates); its frame lies just outside.
    [[nodiscard]] QRect plotRect() const { return m_plot; }
    [[nodiscard]] double xMinimum() const { return m_xMin; }
    [[nodiscard]] double xMaximum() const { return m_xMax; }
    [[nodiscard]] double yMinimum() const { return m_yMin; }
    [[nodiscard]] double yMaximum() const { return m_yMax; }
    // Pixel of a data point under the last layout (may lie outside the plot).
    [[nodiscard]] QPoint pixelOf(double x, double y) const;

    void paint(QPainter& painter, const QRect& client);
    // Renders off-screen at the last client size (or at `size`) and writes a BMP file. False,
    // silently, when the size is empty or the file cannot be written.
    bool saveBitmap(const QString& path);
    bool saveBitmap(const QString& path, QSize size);
    // The same picture, rendered at size; a null image when the size is empty.
    QImage bitmap(QSize size);

private:
    struct Curve {
        std::vector<CurvePoint> points;
        QString name;
        ColorRef colour = kColourBlack;
    };

    Curve* curveAt(int curve);
    [[nodiscard]] const Curve* curveAt(int curve) const;
    [[nodiscard]] bool acceptsCurve(int curve, int xAxis, int yAxis) const;
    void computeDataRanges();
    [[nodiscard]] double columnOf(double x) const;
    [[nodiscard]] double rowOf(double y) const;
    [[nodiscard]] int clampedRow(double y) const;

    void drawGridLines(QPainter& painter) const;
    void drawMarkers(QPainter& painter) const;
    void drawCurve(QPainter& painter, const Curve& curve) const;
    void drawFrameAndTicks(QPainter& painter) const;
    void drawAxisLabels(QPainter& painter) const;
    void drawLegend(QPainter& painter) const;
    void drawLabelWithSymbols(QPainter& painter, const QString& label, bool symbols,
                              int length) const;

    std::vector<Curve> m_curves;
    RangeAxis m_xAxis;
    RangeAxis m_yAxis;
    ColorRef m_plotBackground = kDefaultPlotBackground;
    ColorRef m_background = kColourWhite;
    bool m_legend = true;
    unsigned m_cursorFlags = kDefaultCursorFlags;
    bool m_interactiveEditing = true;
    std::function<void()> m_redrawHandler;

    // layout
    QRect m_client;
    QRect m_plot;
    int m_fontCell = 0;
    int m_lineHeight = 0;
    int m_padding = 0;
    double m_xMin = 0.0;
    double m_xMax = 1.0;
    double m_yMin = 0.0;
    double m_yMax = 1.0;
    std::vector<double> m_xTicks;
    std::vector<double> m_yTicks;
};

} // namespace quilvorn::charts
