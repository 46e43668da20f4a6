/*
 * Stores curves and draws them with axes, markers and legend through a QPainter. paint() first
 * calls layout(), which settles the ranges, font size, margins, plot rectangle and ticks; the
 * drawing methods only read that result. columnOf() and rowOf() turn values into pixels from the
 * same state, so they mean nothing until layout() has found room for a plot. Bitmaps take the same
 * path, on an image. New curve points request a redraw through the handler, while new names and
 * colours do not.
 */
#include "charts/range_chart.h"

#include "charts/bitmap_file.h"
#include "charts/chart_font.h"
#include "charts/chart_legend.h"
#include "charts/pixel_math.h"

#include <QFontMetrics>
#include <QImage>
#include <QLine>
#include <QPainter>
#include <QPolygon>
#include <algorithm>
#include <cmath>
#include <limits>
#include <tuple>
#include <utility>

namespace quilvorn::charts {

namespace {

constexpr int kTickLength = 4;
const QColor kGridColour(200, 200, 200);

Qt::PenStyle qtPenStyle(int penStyle) {
    switch (penStyle) {
    case kPenDash:
        return Qt::DashLine;
    case kPenDot:
        return Qt::DotLine;
    case kPenDashDot:
        return Qt::DashDotLine;
    case kPenDashDotDot:
        return Qt::DashDotDotLine;
    default:
        return Qt::SolidLine;
    }
}

// Bounds of the finite values picked from the points, or [0, 1] when there are none; a single
// value gets a unit of room on either side.
template <class Pick> std::pair<double, double> dataBounds(const auto& curves, Pick pick) {
    // Starting from the opposite infinities makes low > high the sign that no finite value was
    // seen.
    double low = std::numeric_limits<double>::infinity();
    double high = -std::numeric_limits<double>::infinity();
    for (const auto& curve : curves) {
        for (const CurvePoint& point : curve.points) {
            const double v = pick(point);
            if (std::isfinite(v)) {
                low = std::min(low, v);
                high = std::max(high, v);
            }
        }
    }
    if (!(low <= high)) {
        return {0.0, 1.0};
    }
    // A lone value 5 gives 4 to 6, so columnOf() and rowOf() do not divide by zero for it.
    if (!(high - low > 0.0) || !std::isfinite(high - low)) {
        return {low - 1.0, low + 1.0};
    }
    return {low, high};
}

int textWidth(const QFontMetrics& metrics, const QString& text) {
    return metrics.horizontalAdvance(text);
}

} // namespace

// ---------------------------------------------------------------- curves and settings

bool RangeChart::acceptsCurve(int curve, int xAxis, int yAxis) const {
    // Curves are numbered without gaps: with two curves, 0 and 1 replace, 2 appends and 3 is
    // refused.
    return curve >= 0 && curve <= curveCount() && curve < kMaxCurves && xAxis == 0 && yAxis == 0;
}

bool RangeChart::setCurveData(std::span<const CurvePoint> points, int curve, int xAxis, int yAxis) {
    if (!acceptsCurve(curve, xAxis, yAxis)) {
        return false;
    }
    return setCurveData(std::vector<CurvePoint>(points.begin(), points.end()), curve, xAxis, yAxis);
}

bool RangeChart::setCurveData(std::vector<CurvePoint>&& points, int curve, int xAxis, int yAxis) {
    if (!acceptsCurve(curve, xAxis, yAxis)) {
        return false;
    }
    // A new curve starts unnamed and black. Replacing the points of an existing one keeps its name
    // and colour.
    if (curve == curveCount()) {
        m_curves.emplace_back();
    }
    m_curves[static_cast<std::size_t>(curve)].points = std::move(points);
    redraw();
    return true;
}

// Null for an unknown curve number. The pointer must not be kept across the adding of a curve,
// since m_curves may then move its elements.
RangeChart::Curve* RangeChart::curveAt(int curve) {
    if (curve < 0 || curve >= curveCount()) {
        return nullptr;
    }
    return &m_curves[static_cast<std::size_t>(curve)];
}

const RangeChart::Curve* RangeChart::curveAt(int curve) const {
    if (curve < 0 || curve >= curveCount()) {
        return nullptr;
    }
    return &m_curves[static_cast<std::size_t>(curve)];
}

std::span<const CurvePoint> RangeChart::curvePoints(int curve) const {
    const Curve* c = curveAt(curve);
    return c != nullptr ? std::span<const CurvePoint>(c->points) : std::span<const CurvePoint>();
}

bool RangeChart::setCurveName(int curve, const QString& name) {
    Curve* c = curveAt(curve);
    if (c != nullptr) {
        c->name = name;
    }
    return c != nullptr;
}

std::optional<QString> RangeChart::curveName(int curve) const {
    const Curve* c = curveAt(curve);
    return c != nullptr ? std::optional<QString>(c->name) : std::nullopt;
}

bool RangeChart::setCurveColour(int curve, ColorRef colour) {
    Curve* c = curveAt(curve);
    if (c != nullptr) {
        c->colour = colour;
    }
    return c != nullptr;
}

std::optional<ColorRef> RangeChart::curveColour(int curve) const {
    const Curve* c = curveAt(curve);
    return c != nullptr ? std::optional<ColorRef>(c->colour) : std::nullopt;
}

void RangeChart::redraw() {
    if (m_redrawHandler) {
        m_redrawHandler();
    }
}

// ---------------------------------------------------------------- layout

void RangeChart::computeDataRanges() {
    if (m_xAxis.hasFixedRange()) {
        m_xMin = m_xAxis.minimum();
        m_xMax = m_xAxis.maximum();
    } else {
        std::tie(m_xMin, m_xMax) = dataBounds(m_curves, [](const CurvePoint& p) { return p.x; });
    }
    if (m_yAxis.hasFixedRange()) {
        m_yMin = m_yAxis.minimum();
        m_yMax = m_yAxis.maximum();
    } else {
        std::tie(m_yMin, m_yMax) = dataBounds(m_curves, [](const CurvePoint& p) { return p.y; });
    }
}

void RangeChart::layout(const QRect& client) {
    m_client = client;
    // A null plot and no ticks are also what the early returns below leave behind; paint() then
    // draws only the background.
    m_plot = QRect();
    m_xTicks.clear();
    m_yTicks.clear();
    computeDataRanges();

    // The text grows with the chart: a height of 252 gives 14, anything up to 180 gives 10, and
    // from 324 on it is 18.
    m_fontCell = std::clamp(client.height() / 18, 10, 18);
    const QFontMetrics metrics(chartFont(m_fontCell));
    m_lineHeight = std::max(1, metrics.height());
    m_padding = std::max(2, m_lineHeight / 3);
    const int line = m_lineHeight;
    const int pad = m_padding;

    // The extra half line makes room for the label of a tick at the top edge, which is centred on
    // its row.
    const int top = client.top() + pad + line / 2;
    // From the plot downwards: frame, tick, tick label, gap, then the axis label if there is one.
    // With a line of 15 and a gap of 5 that is 25 pixels, or 45 with an axis label.
    const int bottomSpace =
        1 + kTickLength + line + pad + (m_xAxis.label().isEmpty() ? 0 : line + pad);
    const int bottom = client.bottom() - bottomSpace;
    if (bottom - top < 1) {
        return;
    }
    // Aims at two text lines per interval, so 300 rows with a line of 15 allow 10 intervals; a
    // step fixed on the axis takes precedence. These ticks must be known before the left margin,
    // which has to hold their widest label.
    m_yTicks = m_yAxis.ticks(m_yMin, m_yMax, std::max(1, (bottom - top + 1) / (2 * line)));
    int widestY = 0;
    for (double tick : m_yTicks) {
        widestY = std::max(widestY, textWidth(metrics, m_yAxis.formatValue(tick).trimmed()));
    }
    // The X ticks depend on the plot width, which is not known yet, so the labels of the range's
    // two ends stand in for the widest one.
    const int widestX = std::max(textWidth(metrics, m_xAxis.formatValue(m_xMin).trimmed()),
                                 textWidth(metrics, m_xAxis.formatValue(m_xMax).trimmed()));
    const int leftSpace =
        pad + (m_yAxis.label().isEmpty() ? 0 : line + pad) + widestY + pad + kTickLength + 1;
    const int rightSpace = pad + widestX / 2 + 1;
    const int left = client.left() + leftSpace;
    const int right = client.right() - rightSpace;
    if (right - left < 1) {
        m_yTicks.clear();
        return;
    }
    m_plot = QRect(QPoint(left, top), QPoint(right, bottom));
    m_xTicks = m_xAxis.ticks(m_xMin, m_xMax, std::max(1, m_plot.width() / (widestX + 2 * line)));
}

double RangeChart::columnOf(double x) const {
    // Maps m_xMin to the first column and m_xMax to the last, hence width - 1. With left 50, width
    // 401 and a range of 0 to 100, x = 25 gives 50 + 0.25 * 400 = 150. The result is not rounded
    // and may lie outside the plot.
    return m_plot.left() + (x - m_xMin) / (m_xMax - m_xMin) * (m_plot.width() - 1);
}

double RangeChart::rowOf(double y) const {
    // Rows count downwards, so m_yMin sits on the bottom row and larger values are subtracted from
    // it.
    return m_plot.bottom() - (y - m_yMin) / (m_yMax - m_yMin) * (m_plot.height() - 1);
}

// Rows beyond the plot are pulled in to one pixel outside it: they are clipped anyway, and a
// line towards them still leaves the plot at (nearly) the right place.
int RangeChart::clampedRow(double y) const {
    const double row = rowOf(y);
    const double above = m_plot.top() - 1;
    const double below = m_plot.bottom() + 1;
    // Tested before std::clamp, which would pass NaN through. An infinite y needs no such test: it
    // clamps to the row just above or below the plot.
    if (std::isnan(row)) {
        return m_plot.bottom() + 1;
    }
    return truncToInt(std::round(std::clamp(row, above, below)));
}

QPoint RangeChart::pixelOf(double x, double y) const {
    return QPoint(clampCoordinate(truncToInt(std::round(columnOf(x)))),
                  clampCoordinate(truncToInt(std::round(rowOf(y)))));
}

// ---------------------------------------------------------------- painting

void RangeChart::paint(QPainter& painter, const QRect& client) {
    layout(client);
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing, false);
    painter.fillRect(client, toQColor(m_background));
    if (!m_plot.isEmpty()) {
        painter.fillRect(m_plot, toQColor(m_plotBackground));
        // The inner save confines the clip to the grid, markers and curves, drawn in that order so
        // that curves end up on top. The frame, ticks and axis labels lie outside the plot and
        // need the clip gone.
        painter.save();
        painter.setClipRect(m_plot);
        drawGridLines(painter);
        drawMarkers(painter);
        for (const Curve& curve : m_curves) {
            drawCurve(painter, curve);
        }
        painter.restore();
        // This must be the font layout() measured, because the methods below place text by
        // m_lineHeight and painter.fontMetrics().
        painter.setFont(chartFont(m_fontCell));
        drawFrameAndTicks(painter);
        drawAxisLabels(painter);
        drawLegend(painter);
    }
    painter.restore();
}

bool RangeChart::saveBitmap(const QString& path) {
    return saveBitmap(path, m_client.size());
}

bool RangeChart::saveBitmap(const QString& path, QSize size) {
    return writeBmpFile(bitmap(size), path);
}

QImage RangeChart::bitmap(QSize size) {
    if (size.isEmpty()) {
        return {};
    }
    QImage image(size, QImage::Format_RGB32);
    image.fill(Qt::white);
    {
        // The inner scope ends the painter before the image is returned. paint() lays the chart
        // out anew, so plotRect() and pixelOf() answer for this size until the next layout().
        QPainter painter(&image);
        paint(painter, QRect(QPoint(0, 0), size));
    }
    return image;
}

void RangeChart::drawGridLines(QPainter& painter) const {
    painter.setPen(QPen(kGridColour, 1));
    if (m_xAxis.grid()) {
        for (double tick : m_xTicks) {
            const int x = truncToInt(std::round(columnOf(tick)));
            painter.drawLine(x, m_plot.top(), x, m_plot.bottom());
        }
    }
    if (m_yAxis.grid()) {
        for (double tick : m_yTicks) {
            const int y = truncToInt(std::round(rowOf(tick)));
            painter.drawLine(m_plot.left(), y, m_plot.right(), y);
        }
    }
}

void RangeChart::drawMarkers(QPainter& painter) const {
    for (const std::optional<AxisMarker>& marker : m_xAxis.markers()) {
        // Skips slots that were never set and values outside the range; the negated comparison
        // skips NaN as well.
        if (!marker || !(marker->value >= m_xMin && marker->value <= m_xMax)) {
            continue;
        }
        painter.setPen(QPen(toQColor(marker->colour), 1, qtPenStyle(marker->penStyle)));
        const int x = truncToInt(std::round(columnOf(marker->value)));
        painter.drawLine(x, m_plot.top(), x, m_plot.bottom());
    }
    for (const std::optional<AxisMarker>& marker : m_yAxis.markers()) {
        if (!marker || !(marker->value >= m_yMin && marker->value <= m_yMax)) {
            continue;
        }
        painter.setPen(QPen(toQColor(marker->colour), 1, qtPenStyle(marker->penStyle)));
        const int y = truncToInt(std::round(rowOf(marker->value)));
        painter.drawLine(m_plot.left(), y, m_plot.right(), y);
    }
}

void RangeChart::drawCurve(QPainter& painter, const Curve& curve) const {
    if (curve.points.empty()) {
        return;
    }
    painter.setPen(QPen(toQColor(curve.colour), 1));

    // Equal X values count as rising and non-finite ones are passed over: 1, 2, 2, 5 is rising,
    // but 1, 3, 2 is not and takes the polyline path.
    bool rising = true;
    double previousX = -std::numeric_limits<double>::infinity();
    for (const CurvePoint& point : curve.points) {
        if (!std::isfinite(point.x)) {
            continue;
        }
        if (point.x < previousX) {
            rising = false;
            break;
        }
        previousX = point.x;
    }

    if (!rising) {
        // Points in no particular order: join them as given.
        QPolygon line;
        for (const CurvePoint& point : curve.points) {
            // A dropped point leaves no gap, as its neighbours are joined directly. An infinite y
            // is kept and runs out of the plot.
            if (!std::isfinite(point.x) || std::isnan(point.y)) {
                continue;
            }
            line.append(QPoint(clampCoordinate(truncToInt(std::round(columnOf(point.x)))),
                               clampedRow(point.y)));
        }
        painter.drawPolyline(line);
        return;
    }

    // One entry per pixel column: the rows of its first, last, lowest and highest point.
    struct Column {
        bool used = false;
        int first = 0;
        int last = 0;
        int low = 0;
        int high = 0;
    };
    const int width = m_plot.width();
    std::vector<Column> columns(static_cast<std::size_t>(width));
    for (const CurvePoint& point : curve.points) {
        // Points left or right of the range are dropped here, so no line leads towards them.
        if (!(point.x >= m_xMin && point.x <= m_xMax) || std::isnan(point.y)) {
            continue;
        }
        const int c =
            std::clamp(truncToInt(std::round(columnOf(point.x))) - m_plot.left(), 0, width - 1);
        const int row = clampedRow(point.y);
        // Rows 50, 20, 80, 40 in one column end as first 50, last 40, low 20, high 80. These are
        // row numbers, so low is the upper end on screen.
        Column& column = columns[static_cast<std::size_t>(c)];
        if (!column.used) {
            column = {true, row, row, row, row};
        } else {
            column.last = row;
            column.low = std::min(column.low, row);
            column.high = std::max(column.high, row);
        }
    }
    QVector<QLine> lines;
    QPolygon dots;
    bool havePrevious = false;
    QPoint previous;
    for (int c = 0; c < width; ++c) {
        const Column& column = columns[static_cast<std::size_t>(c)];
        if (!column.used) {
            continue;
        }
        const int x = m_plot.left() + c;
        // Joins the last point of the previous used column to the first point of this one, across
        // any empty columns between. With the vertical line below that makes at most two lines per
        // column, however many points the curve has.
        if (havePrevious) {
            lines.append(QLine(previous, QPoint(x, column.first)));
        }
        if (column.low == column.high) {
            dots.append(QPoint(x, column.low));
        } else {
            lines.append(QLine(x, column.low, x, column.high));
        }
        previous = QPoint(x, column.last);
        havePrevious = true;
    }
    painter.drawLines(lines);
    painter.drawPoints(dots);
}

void RangeChart::drawFrameAndTicks(QPainter& painter) const {
    const int line = m_lineHeight;
    painter.setPen(QPen(Qt::black, 1));
    painter.setBrush(Qt::NoBrush);
    // The one pixel outline reaches one pixel past the rectangle's width and height: with left 50
    // and width 400 it is drawn at 49 and 450, around the plot's columns 50 to 449.
    painter.drawRect(
        QRect(m_plot.left() - 1, m_plot.top() - 1, m_plot.width() + 1, m_plot.height() + 1));
    const int labelRight = m_plot.left() - 1 - kTickLength - m_padding;
    for (double tick : m_yTicks) {
        const int y = truncToInt(std::round(rowOf(tick)));
        painter.drawLine(m_plot.left() - 1 - kTickLength, y, m_plot.left() - 2, y);
        painter.drawText(QRect(m_client.left(), y - line / 2, labelRight - m_client.left(), line),
                         Qt::AlignRight | Qt::AlignVCenter | Qt::TextSingleLine,
                         m_yAxis.formatValue(tick).trimmed());
    }
    const int tickTop = m_plot.bottom() + 2;
    for (double tick : m_xTicks) {
        const int x = truncToInt(std::round(columnOf(tick)));
        painter.drawLine(x, tickTop, x, tickTop + kTickLength - 1);
        const QString text = m_xAxis.formatValue(tick).trimmed();
        const int width = textWidth(painter.fontMetrics(), text);
        painter.drawText(QRect(x - width / 2 - 1, tickTop + kTickLength, width + 2, line),
                         Qt::AlignHCenter | Qt::AlignTop | Qt::TextSingleLine | Qt::TextDontClip,
                         text);
    }
}

// Draws along a horizontal line from the painter's origin; the caller's translation and rotation
// put it in place.
void RangeChart::drawLabelWithSymbols(QPainter& painter, const QString& label, bool symbols,
                                      int length) const {
    const int line = m_lineHeight;
    const int symbolWidth = line + m_padding;
    const int symbolsWidth = symbols ? symbolWidth * curveCount() : 0;
    const int labelWidth = textWidth(painter.fontMetrics(), label);
    // Centres symbols and text as one group: in a length of 400, two symbols of 20 and a label of
    // 60 start at 150, with the text at 190. A group too long for the length starts at 0.
    int x = std::max(0, (length - symbolsWidth - labelWidth) / 2);
    if (symbols) {
        for (const Curve& curve : m_curves) {
            painter.setPen(QPen(toQColor(curve.colour), 2));
            painter.drawLine(x, line / 2, x + line - 1, line / 2);
            x += symbolWidth;
        }
    }
    painter.setPen(Qt::black);
    painter.drawText(QRect(x, 0, std::max(0, length - x), line),
                     Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, label);
}

void RangeChart::drawAxisLabels(QPainter& painter) const {
    const int line = m_lineHeight;
    if (!m_xAxis.label().isEmpty()) {
        painter.save();
        painter.translate(m_plot.left(), m_client.bottom() - m_padding - line + 1);
        drawLabelWithSymbols(painter, m_xAxis.label(), m_xAxis.curveSymbols(), m_plot.width());
        painter.restore();
    }
    if (!m_yAxis.label().isEmpty()) {
        // Reads upwards, centred along the plot's height.
        painter.save();
        // The origin goes to the lower end of the plot. After the turn, x runs up the screen and y
        // to the right, so the plot's height serves as the length.
        painter.translate(m_client.left() + m_padding, m_plot.bottom() + 1);
        painter.rotate(-90.0);
        drawLabelWithSymbols(painter, m_yAxis.label(), m_yAxis.curveSymbols(), m_plot.height());
        painter.restore();
    }
}

void RangeChart::drawLegend(QPainter& painter) const {
    if (!m_legend) {
        return;
    }
    std::vector<LegendEntry> entries;
    for (const Curve& curve : m_curves) {
        entries.push_back({curve.name, curve.colour});
    }
    DrawLegend(painter, m_plot, m_lineHeight, m_padding, entries);
}

} // namespace quilvorn::charts
