/*
 * Paints a chart of several value series over labelled categories, into a caller's painter or into
 * an image that can be saved. Each paint first runs layout, which divides the client area into
 * rectangles, counts the points and derives the value range from the series; the drawing steps are
 * const and read those results, so they need a layout before them. Values become pixels through
 * categoryX and valueY, and without a usable scale the value grid, value labels and series are
 * left out. Setting a title or the background colour asks for a redraw; the other setters do not.
 */
#include "charts/category_chart.h"

#include "charts/bitmap_file.h"
#include "charts/chart_font.h"
#include "charts/pixel_math.h"

#include <QFontMetrics>
#include <QImage>
#include <QPainter>
#include <QPolygon>
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>

namespace quilvorn::charts {

namespace {

// NaN needs its own test: it compares unequal to everything, kEmptyValue included, so the first
// test alone would let it through.
bool isDrawable(double value) {
    return value != kEmptyValue && !std::isnan(value);
}

// Round caps and joins keep the corners of a thick polyline closed where two segments meet at an
// angle.
QPen solidPen(ColorRef colour, int width) {
    return QPen(toQColor(colour), width, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
}

// A setting of a series that does not exist is refused; reading it gives nothing.
template <typename Change> bool changeSeries(CChartSeries* s, Change change) {
    if (s != nullptr) {
        change(*s);
    }
    return s != nullptr;
}

// The return type comes from the reader itself. The decltype is never evaluated, so naming *s
// there is harmless when s is null.
template <typename Read>
auto readSeries(const CChartSeries* s, Read read) -> std::optional<decltype(read(*s))> {
    return s != nullptr ? std::optional<decltype(read(*s))>(read(*s)) : std::nullopt;
}

// Uses the pen and brush already set on the painter, so the caller chooses the colours. The marker
// reaches d pixels from its centre on each side: a series width of 3 gives d = 6. An unknown
// marker draws nothing.
void drawMarker(QPainter& painter, int marker, QPoint at, int width) {
    const int x = at.x();
    const int y = at.y();
    const int d = 2 * width;
    switch (marker) {
    case kMarkerTriangle:
        painter.drawPolygon(
            QPolygon({QPoint(x, y - d), QPoint(x + d, y + d), QPoint(x - d, y + d)}));
        break;
    case kMarkerSquare:
        painter.drawPolygon(QPolygon({QPoint(x - d, y - d), QPoint(x + d, y - d),
                                      QPoint(x + d, y + d), QPoint(x - d, y + d)}));
        break;
    case kMarkerCircle:
        painter.drawEllipse(QRect(QPoint(x - d, y - d), QPoint(x + d, y + d)));
        break;
    case kMarkerDiamond:
        painter.drawPolygon(
            QPolygon({QPoint(x, y - d), QPoint(x + d, y), QPoint(x, y + d), QPoint(x - d, y)}));
        break;
    default:
        break;
    }
}

} // namespace

// ---------------------------------------------------------------- export and painting

void CCategoryChart::paint(QPainter& painter, const QRect& client) {
    // Has to come first, since the steps below read the rectangles, point count and value range it
    // sets. It lays out from 0,0, which is why the painter is then moved to the client's corner.
    layout(client.size());
    painter.save();
    painter.translate(client.topLeft());
    painter.setRenderHint(QPainter::Antialiasing, false);
    drawBackground(painter);
    drawTitle(painter);
    drawGrid(painter);
    drawZeroLine(painter);
    drawAxes(painter);
    drawValueLabels(painter);
    drawCategoryLabels(painter);
    drawAllSeries(painter);
    drawLegend(painter);
    painter.restore();
}

// Differs from paint only in order: here the series go down before the axes and labels, which
// therefore stay visible over bars and areas; in paint the series cover them.
void CCategoryChart::paintForExport(QPainter& painter, const QRect& client) {
    layout(client.size());
    painter.save();
    painter.translate(client.topLeft());
    painter.setRenderHint(QPainter::Antialiasing, false);
    drawBackground(painter);
    drawTitle(painter);
    drawGrid(painter);
    drawZeroLine(painter);
    drawAllSeries(painter);
    drawAxes(painter);
    drawValueLabels(painter);
    drawCategoryLabels(painter);
    drawLegend(painter);
    painter.restore();
}

void CCategoryChart::drawLegend(QPainter& painter) const {
    if (m_legend.empty()) {
        return;
    }
    // In the title's row, right of the title, where it hides no value; in the size of the
    // category labels, the smallest text of the chart.
    if (m_titleRect.height() < 1) {
        // layout leaves the title rectangle empty when there is no title, so the legend appears
        // only on a chart that has one.
        return;
    }
    painter.save();
    painter.setFont(categoryLabelFont());
    DrawLegendRow(painter, m_titleRect.toQRect(), m_legend);
    painter.restore();
}

bool CCategoryChart::saveBitmap(const QString& path) {
    // The size is that of the latest layout, whether a paint or an earlier bitmap call ran it.
    return saveBitmap(path, QSize(m_client.width(), m_client.height()));
}

bool CCategoryChart::saveBitmap(const QString& path, QSize size) {
    return writeBmpFile(bitmap(size), path);
}

// Runs layout for the requested size, so the members describe the exported picture until the next
// paint lays the chart out again. That is why it cannot be const.
QImage CCategoryChart::bitmap(QSize size) {
    if (size.isEmpty()) {
        // The null image makes writeBmpFile return false, so saveBitmap reports an empty size as a
        // failure.
        return {};
    }
    QImage image(size, QImage::Format_RGB32);
    image.fill(Qt::white);
    {
        // The inner block ends the painter before the image is returned; an image should not be
        // handed on while a painter is still active on it.
        QPainter painter(&image);
        paintForExport(painter, QRect(QPoint(0, 0), size));
    }
    return image;
}

// ---------------------------------------------------------------- settings

void CCategoryChart::setLabelStep(int step) {
    // Never below 1: the label and grid loops advance by this step and would not end with 0.
    m_labelStep = step < 1 ? 1 : step;
}

bool CCategoryChart::setCategoryLabel(int index, const QString& text) {
    if (index < 0 || index >= kMaxCategoryLabels) {
        return false;
    }
    const auto at = static_cast<std::size_t>(index);
    if (at >= m_categoryLabels.size()) {
        // Growing fills the skipped places with empty strings. Setting index 4 on an empty list
        // leaves 0 to 3 blank, and they still take up room in the list.
        m_categoryLabels.resize(at + 1);
    }
    m_categoryLabels[at] = text;
    return true;
}

std::optional<QString> CCategoryChart::categoryLabel(int index) const {
    if (index < 0 || index >= categoryLabelCount()) {
        return std::nullopt;
    }
    return m_categoryLabels[static_cast<std::size_t>(index)];
}

void CCategoryChart::setCategoryAxisTitle(const QString& title) {
    m_categoryAxisTitle = title;
    redraw();
}

void CCategoryChart::setValueAxisTitle(const QString& title) {
    m_valueAxisTitle = title;
    redraw();
}

bool CCategoryChart::setValueStep(double step) {
    // Written as a negated comparison so that NaN is refused too. A refused step leaves the old
    // one in place, and computeValueRange can divide by the stored step.
    if (!(step > 0.0) || !std::isfinite(step)) {
        return false;
    }
    m_valueStep = step;
    return true;
}

void CCategoryChart::setDivisions(int divisions) {
    // Anything below 1 is stored as 0, which turns off both the value grid and the value labels;
    // 100 or more is stored as kMaxDivisions.
    m_divisions = divisions > 99 ? kMaxDivisions : divisions < 1 ? 0 : divisions;
}

void CCategoryChart::setTitle(const QString& title) {
    m_title = title;
    redraw();
}

void CCategoryChart::setBackgroundColour(ColorRef colour) {
    m_background = colour;
    redraw();
}

// ---------------------------------------------------------------- series

CChartSeries* CCategoryChart::seriesAt(int series) {
    // An index outside the range gives null, which the setters turn into false and the getters
    // into an empty optional.
    if (series < 0 || series >= kSeriesCount) {
        return nullptr;
    }
    return &m_series[static_cast<std::size_t>(series)];
}

const CChartSeries* CCategoryChart::series(int series) const {
    if (series < 0 || series >= kSeriesCount) {
        return nullptr;
    }
    return &m_series[static_cast<std::size_t>(series)];
}

bool CCategoryChart::setSeriesColour(int series, ColorRef colour) {
    return changeSeries(seriesAt(series), [&](CChartSeries& s) { s.setColour(colour); });
}

bool CCategoryChart::setSeriesWidth(int series, int width) {
    return changeSeries(seriesAt(series), [&](CChartSeries& s) { s.setWidth(width); });
}

bool CCategoryChart::setSeriesStyle(int series, int style) {
    return changeSeries(seriesAt(series), [&](CChartSeries& s) { s.setStyle(style); });
}

bool CCategoryChart::setSeriesMarker(int series, int marker) {
    return changeSeries(seriesAt(series), [&](CChartSeries& s) { s.setMarker(marker); });
}

// The parameter hides the method of the same name, hence this-> here and in the getters below.
std::optional<ColorRef> CCategoryChart::seriesColour(int series) const {
    return readSeries(this->series(series), [](const CChartSeries& s) { return s.colour(); });
}

std::optional<int> CCategoryChart::seriesWidth(int series) const {
    return readSeries(this->series(series), [](const CChartSeries& s) { return s.width(); });
}

std::optional<int> CCategoryChart::seriesStyle(int series) const {
    return readSeries(this->series(series), [](const CChartSeries& s) { return s.style(); });
}

std::optional<int> CCategoryChart::seriesMarker(int series) const {
    return readSeries(this->series(series), [](const CChartSeries& s) { return s.marker(); });
}

bool CCategoryChart::setValue(int series, int index, double value) {
    CChartSeries* s = seriesAt(series);
    return s != nullptr && s->setValue(index, value);
}

bool CCategoryChart::addValue(int series, double value) {
    CChartSeries* s = seriesAt(series);
    return s != nullptr && s->addValue(value);
}

std::optional<double> CCategoryChart::value(int series, int index) const {
    const CChartSeries* s = this->series(series);
    return s != nullptr ? s->value(index) : std::nullopt;
}

void CCategoryChart::redraw() {
    // Does no layout or painting itself. With no handler set, a change shows at the next paint.
    if (m_redrawHandler) {
        m_redrawHandler();
    }
}

// ---------------------------------------------------------------- layout

void CCategoryChart::layout(QSize clientSize) {
    // Negative sizes become 0, so the divisions below start from a rectangle that is never inside
    // out.
    m_client = {0, 0, std::max(0, clientSize.width()), std::max(0, clientSize.height())};
    const int w = m_client.width();
    const int h = m_client.height();
    // The margin is an eightieth of each dimension, rounded down: a client of 800 x 600 gets 10
    // pixels left and right and 7 at top and bottom, so the outer rectangle runs from 10,7 to
    // 790,593.
    m_outer = {m_client.left + w / 80, m_client.top + h / 80, m_client.right - w / 80,
               m_client.bottom - h / 80};
    if (!m_title.isEmpty()) {
        // The title row ends at a tenth of the outer bottom edge, counted from the client's top
        // and not from the margin: 593 / 10 = 59, so it spans 7 to 59 and the body starts at 59.
        m_titleRect = {m_outer.left, m_outer.top, m_outer.right, m_outer.bottom / 10};
        m_body = {m_outer.left, m_outer.bottom / 10, m_outer.right, m_outer.bottom};
    } else {
        m_titleRect = {};
        m_body = m_outer;
    }
    // The value labels take 7% of the body's width and the category labels the lowest 10% of its
    // height. For a body from 10,59 to 790,593 the plot starts at x = 10 + 54 = 64 and ends at y =
    // 59 + 480 = 539.
    const int plotLeft = m_body.left + m_body.width() * 7 / 100;
    const int plotBottom = m_body.top + m_body.height() * 90 / 100;
    m_valueLabelRect = {m_body.left, m_body.top, plotLeft, plotBottom};
    m_categoryLabelRect = {plotLeft, plotBottom, m_body.right, m_body.bottom};
    m_plot = {plotLeft, m_body.top, m_body.right, plotBottom};

    // The longest series sets the number of categories; a shorter one simply stops before the
    // right edge.
    m_pointCount = 0;
    for (const CChartSeries& s : m_series) {
        m_pointCount = std::max(m_pointCount, s.count());
    }
    if (m_pointCount == 0) {
        return; // the value range keeps its previous values
    }
    computeValueRange();
}

void CCategoryChart::computeValueRange() {
    bool found = false;
    double bottom = 0.0;
    double top = 0.0;
    for (const CChartSeries& s : m_series) {
        const std::optional<ValueRange> range = s.range();
        if (!range) {
            continue;
        }
        // The first range found is taken as it is. Merging it with the starting zeros would force
        // 0 into the range of data that lies wholly above or below it.
        bottom = found ? std::min(bottom, range->bottom) : range->bottom;
        top = found ? std::max(top, range->top) : range->top;
        found = true;
    }
    if (!found) {
        return;
    }
    if (bottom > top) {
        // Only empty labelSlots: no value widened the opposite starting bounds. Treat as all zero.
        bottom = 0.0;
        top = 0.0;
    }
    // Raise the top to the next multiple of the step above it. The rounding works on whole
    // steps; a step below 1 has no whole part and is rounded on its own size instead.
    const double wholeStep = std::trunc(m_valueStep);
    // A top already on a multiple still moves up one step, which leaves headroom and gives
    // all-zero data a range above zero. With step 10, 37 becomes 40 and 40 becomes 50. With step
    // 2.5 the whole step is 2, so 7 gives trunc(9 / 2) = 4 steps, a top of 10. With step 0.5, 1.2
    // gives floor(2.4) + 1 = 3 steps, a top of 1.5.
    if (wholeStep >= 1.0) {
        top = std::trunc((std::trunc(top) + wholeStep) / wholeStep) * m_valueStep;
    } else {
        top = (std::floor(top / m_valueStep) + 1.0) * m_valueStep;
    }
    m_bottom = bottom;
    m_top = top;
}

// Guards the divisions by m_top - m_bottom. The last test is not redundant: ends of 1e308 and
// -1e308 are both finite, but their difference overflows to infinity.
bool CCategoryChart::hasValueScale() const {
    return std::isfinite(m_top) && std::isfinite(m_bottom) && m_top > m_bottom &&
           std::isfinite(m_top - m_bottom);
}

// ---------------------------------------------------------------- positions

double CCategoryChart::categoryWidth() const {
    // Kept as a fraction so that rounding does not add up across the plot: 100 pixels for 3
    // categories stay 33.33 each, not 33.
    return m_pointCount > 0 ? static_cast<double>(m_plot.width()) / m_pointCount : 0.0;
}

// Gives the height above the plot's bottom in pixels: in a range of 0 to 50 over 480 pixels, 25
// gives 240. It does not check the scale, so callers must have tested hasValueScale.
double CCategoryChart::scale(double value) const {
    return static_cast<double>(m_plot.bottom - m_plot.top) * (value - m_bottom) /
           (m_top - m_bottom);
}

// Gives the middle of the category. Its start and its half width are cut to whole pixels
// separately: with a width of 33.5, index 1 lies 33 + 16 = 49 pixels right of the plot's left
// edge.
int CCategoryChart::categoryX(int index) const {
    const double cw = categoryWidth();
    return clampCoordinate(m_plot.left + truncToInt(index * cw) + truncToInt(0.5 * cw));
}

// Pixel rows count downwards, so the scaled height is taken off the bottom edge. Without a usable
// scale the result is the bottom edge itself.
int CCategoryChart::valueY(double value) const {
    if (!hasValueScale()) {
        return m_plot.bottom;
    }
    return clampCoordinate(m_plot.bottom - clampCoordinate(truncToInt(scale(value))));
}

// Gives either nothing or one tick more than there are divisions, from the bottom up;
// valueLabelFont relies on that order for its spacing. A range of 0 to 50 in 5 divisions, on a
// plot from y = 59 to 539, has its first ticks at 539 (0) and 443 (10).
std::vector<ValueTick> CCategoryChart::valueTicks() const {
    std::vector<ValueTick> ticks;
    if (m_divisions == 0 || !hasValueScale()) {
        return ticks;
    }
    const double u = (m_top - m_bottom) / m_divisions;
    const double height = m_plot.bottom - m_plot.top;
    for (int j = 0; j <= m_divisions; ++j) {
        const int y = truncToInt(m_plot.bottom - height * j * u / (m_top - m_bottom));
        ticks.push_back({m_bottom + j * u, y});
    }
    return ticks;
}

std::vector<int> CCategoryChart::categoryGridXs() const {
    std::vector<int> xs;
    if (m_pointCount == 0) {
        return xs;
    }
    const double cw = categoryWidth();
    // The counter is 64 bits wide because the label step can be any positive int, and adding a
    // large one to an int could overflow.
    for (std::int64_t k = 0; k < m_pointCount; k += m_labelStep) {
        xs.push_back(m_plot.left + truncToInt((static_cast<double>(k) + 0.5) * cw));
    }
    // Closes the grid at the right edge, whatever the step: 12 points with a step of 5 give lines
    // at 0, 5 and 10 and this one.
    xs.push_back(m_plot.right);
    return xs;
}

std::vector<CategoryLabelSlot> CCategoryChart::categoryLabelSlots() const {
    std::vector<CategoryLabelSlot> labelSlots;
    const int count = categoryLabelCount();
    if (count == 0) {
        return labelSlots;
    }
    // The width is shared among the labels, not the points, so labels stand under their points
    // only when both counts agree.
    const double lw = static_cast<double>(m_plot.width()) / count;
    for (std::int64_t k = 0; k < count; k += m_labelStep) {
        // Both edges are computed from the category number, so one slot's right edge is exactly
        // the next one's left edge, with no gap from rounding.
        const double left = static_cast<double>(k) * lw;
        const double right = static_cast<double>(k + 1) * lw;
        labelSlots.push_back({static_cast<int>(k),
                              {m_plot.left + truncToInt(left), m_categoryLabelRect.top,
                               m_plot.left + truncToInt(right), m_categoryLabelRect.bottom}});
    }
    return labelSlots;
}

namespace {

// font, made smaller until the widest of texts is at most room pixels wide.
QFont narrowedToFit(QFont font, const std::vector<QString>& texts, int room) {
    // A room of zero or less, as when there are more labels than pixels, counts as 1.
    room = std::max(1, room);
    // Text width does not follow the pixel size exactly, so the result is measured again after
    // each change. After eight tries the font is returned even if the text is still too wide.
    for (int attempt = 0; attempt < 8 && font.pixelSize() > 1; ++attempt) {
        const QFontMetrics metrics(font);
        int widest = 0;
        for (const QString& text : texts) {
            widest = std::max(widest, metrics.horizontalAdvance(text));
        }
        if (widest <= room) {
            break;
        }
        // widest is above room here, so it cannot be zero and the quotient is below the current
        // size: 12 pixels with a room of 60 and a widest text of 90 give 8.
        const int smaller = font.pixelSize() * room / widest;
        font.setPixelSize(std::max(1, std::min(smaller, font.pixelSize() - 1)));
    }
    return font;
}

} // namespace

QFont CCategoryChart::categoryLabelFont() const {
    const int count = categoryLabelCount();
    if (count == 0 || m_plot.width() <= 0) {
        return chartFont(m_categoryLabelRect.height());
    }
    // Only labels that the step lets through are measured, so a long label that is not drawn does
    // not shrink the others.
    std::vector<QString> shown;
    for (std::int64_t k = 0; k < count; k += m_labelStep) {
        shown.push_back(m_categoryLabels[static_cast<std::size_t>(k)]);
    }
    const int slotWidth = m_plot.width() / count;
    // Keeps an eighth of the slot, at least 2 pixels, free between neighbours: a slot of 60 leaves
    // 53 for the text.
    return narrowedToFit(chartFont(m_categoryLabelRect.height()), shown,
                         slotWidth - std::max(2, slotWidth / 8));
}

QFont CCategoryChart::valueLabelFont() const {
    const int h = std::max(1, (m_plot.left - m_body.left) / 2);
    const std::vector<ValueTick> ticks = valueTicks();
    if (ticks.size() < 2) {
        return chartFont(h);
    }
    // The distance between two grid lines limits the font's height, so that numbers on
    // neighbouring lines do not run into each other. Ticks that fall on the same row count as 1
    // apart.
    const int spacing = std::max(1, ticks.front().y - ticks[1].y);
    std::vector<QString> numbers;
    for (const ValueTick& tick : ticks) {
        // Must stay the same format as in drawValueLabels, or the text measured here is not the
        // text drawn there.
        numbers.push_back(QString::asprintf("%g", tick.value));
    }
    // The title, when there is one, stands in the column's left h pixels.
    const int room = (m_plot.left - m_body.left) - (m_valueAxisTitle.isEmpty() ? 0 : h) - 2;
    return narrowedToFit(chartFont(std::min(h, spacing)), numbers, room);
}

// ---------------------------------------------------------------- drawing steps

void CCategoryChart::drawBackground(QPainter& painter) const {
    const QRect client = m_client.toQRect();
    if (client.isEmpty()) {
        return;
    }
    painter.save();
    painter.fillRect(client, toQColor(m_background));
    painter.setPen(QPen(Qt::black, 1));
    painter.setBrush(Qt::NoBrush);
    // A one-pixel pen draws a rectangle one pixel wider and higher than its size, so without the
    // adjustment the right and bottom borders would fall outside the client.
    painter.drawRect(client.adjusted(0, 0, -1, -1));
    painter.restore();
}

void CCategoryChart::drawTitle(QPainter& painter) const {
    if (m_title.isEmpty() || m_titleRect.height() < 1 || m_titleRect.width() < 1) {
        return;
    }
    painter.save();
    painter.setFont(chartFont(m_titleRect.height()));
    // Opaque mode fills the cells behind the title's letters with the chart's background colour.
    painter.setBackgroundMode(Qt::OpaqueMode);
    painter.setBackground(QBrush(toQColor(m_background)));
    painter.setPen(Qt::black);
    painter.drawText(m_titleRect.toQRect(), Qt::AlignCenter | Qt::TextSingleLine, m_title);
    painter.restore();
}

void CCategoryChart::drawGrid(QPainter& painter) const {
    drawCategoryGrid(painter);
    drawValueGrid(painter);
}

void CCategoryChart::drawCategoryGrid(QPainter& painter) const {
    const std::vector<int> xs = categoryGridXs();
    if (xs.empty()) {
        return;
    }
    painter.save();
    painter.setPen(QPen(Qt::black, 1));
    for (int x : xs) {
        painter.drawLine(x, m_plot.top, x, m_plot.bottom);
    }
    painter.restore();
}

void CCategoryChart::drawValueGrid(QPainter& painter) const {
    const std::vector<ValueTick> ticks = valueTicks();
    if (ticks.empty()) {
        return;
    }
    painter.save();
    painter.setPen(QPen(Qt::black, 1));
    for (const ValueTick& tick : ticks) {
        painter.drawLine(m_plot.left, tick.y, m_plot.right, tick.y);
    }
    painter.restore();
}

void CCategoryChart::drawZeroLine(QPainter& painter) const {
    // With a bottom above zero, zero lies below the plot and no line is drawn. For a range of -10
    // to 40 over 480 pixels the line stands 96 pixels above the bottom.
    if (!(m_bottom <= 0.0) || !hasValueScale()) {
        return;
    }
    const int y = m_plot.bottom - truncToInt(static_cast<double>(m_plot.bottom - m_plot.top) *
                                             (-m_bottom) / (m_top - m_bottom));
    painter.save();
    painter.setPen(QPen(Qt::black, 1));
    painter.drawLine(m_plot.left, y, m_plot.right, y);
    painter.restore();
}

void CCategoryChart::drawAxes(QPainter& painter) const {
    painter.save();
    painter.setPen(QPen(Qt::black, 1));
    painter.drawLine(m_plot.left, m_plot.bottom, m_plot.left, m_body.top);
    painter.drawLine(m_plot.left, m_plot.bottom, m_body.right, m_plot.bottom);
    painter.restore();
}

void CCategoryChart::drawValueLabels(QPainter& painter) const {
    if (!m_showValueLabels || m_divisions == 0 || !hasValueScale()) {
        return;
    }
    const int h = (m_plot.left - m_body.left) / 2;
    if (h < 1) {
        return;
    }
    const double u = (m_top - m_bottom) / m_divisions;
    const double height = m_plot.bottom - m_plot.top;
    const double range = m_top - m_bottom;
    const int width = m_plot.left - m_body.left;
    painter.save();
    painter.setBackgroundMode(Qt::TransparentMode);
    const QFont numbers = valueLabelFont();
    const int half = QFontMetrics(numbers).height() / 2; // centres a number on its grid line
    painter.setFont(numbers);
    painter.setPen(Qt::black);
    for (int j = 0; j <= m_divisions; ++j) {
        // Each box is one division high and ends half a text line below its grid line, with the
        // text on its bottom edge. For a grid line at 443 and a text height of 12 the box ends at
        // 449, so the number covers 437 to 449.
        const int boxBottom = truncToInt(m_plot.bottom + half - height * j * u / range);
        const int boxTop = truncToInt(m_plot.bottom + half - height * (j + 1) * u / range);
        // Numbers stay whole even where the divisions are closer together than a line.
        painter.drawText(QRect(m_body.left, boxTop, width, boxBottom - boxTop),
                         Qt::AlignRight | Qt::AlignBottom | Qt::TextSingleLine | Qt::TextDontClip,
                         QString::asprintf("%g", m_bottom + j * u));
    }
    if (!m_valueAxisTitle.isEmpty()) {
        painter.setFont(chartFont(h));
        // Rotated to read upwards about the top-left corner of where the line would stand
        // unrotated, bottom-aligned at the left of the value-label rectangle.
        const int originY = m_valueLabelRect.bottom - h;
        // The clip is set before the painter is moved and turned, while the rectangle's
        // coordinates still apply. The numbers have to be drawn before this, since the transform
        // lasts until restore.
        painter.setClipRect(m_valueLabelRect.toQRect(), Qt::IntersectClip);
        painter.translate(m_valueLabelRect.left, originY);
        painter.rotate(-90.0);
        // After the turn x runs up the chart and y to the right, so the box's width is the
        // vertical room and h its depth across the column.
        painter.drawText(QRect(0, 0, std::max(0, originY - m_valueLabelRect.top), h),
                         Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine, m_valueAxisTitle);
    }
    painter.restore();
}

void CCategoryChart::drawCategoryLabels(QPainter& painter) const {
    const std::vector<CategoryLabelSlot> labelSlots = categoryLabelSlots();
    const int h = m_categoryLabelRect.height();
    if (labelSlots.empty() || h < 1) {
        return;
    }
    painter.save();
    painter.setBackgroundMode(Qt::TransparentMode);
    painter.setFont(categoryLabelFont());
    painter.setPen(Qt::black);
    for (const CategoryLabelSlot& slot : labelSlots) {
        painter.drawText(slot.box.toQRect(), Qt::AlignHCenter | Qt::AlignTop | Qt::TextSingleLine,
                         m_categoryLabels[static_cast<std::size_t>(slot.index)]);
    }
    // The title shares the strip with the labels: they hang from its top edge and the title stands
    // on its bottom edge.
    if (!m_categoryAxisTitle.isEmpty()) {
        painter.setFont(chartFont(truncToInt(1.5 * h)));
        painter.drawText(m_categoryLabelRect.toQRect(),
                         Qt::AlignHCenter | Qt::AlignBottom | Qt::TextSingleLine,
                         m_categoryAxisTitle);
    }
    painter.restore();
}

void CCategoryChart::drawSeries(QPainter& painter, int series) const {
    const CChartSeries* s = this->series(series);
    if (s == nullptr || m_pointCount == 0 || !hasValueScale()) {
        return;
    }
    const std::vector<double>& values = s->values();
    QPolygon points;
    std::vector<double> drawn;
    // Empty values are left out but the others keep their own category's x, so a line or area runs
    // straight across a gap. drawn holds the value of each point kept, because a point's position
    // no longer equals its index in the series.
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (isDrawable(values[i])) {
            points.append(QPoint(categoryX(static_cast<int>(i)), valueY(values[i])));
            drawn.push_back(values[i]);
        }
    }
    if (points.isEmpty()) {
        return;
    }
    const ColorRef colour = s->colour();
    const int w = s->width();
    painter.save();
    painter.setBrush(toQColor(colour));
    switch (s->style()) {
    case kStyleLine:
        painter.setPen(solidPen(colour, w));
        // A single point makes no line, so such a series shows only through its marker.
        if (points.size() > 1) {
            painter.drawPolyline(points);
        }
        if (s->marker() != kMarkerNone) {
            for (const QPoint& at : points) {
                drawMarker(painter, s->marker(), at, w);
            }
        }
        break;
    case kStyleBars: {
        // A twentieth of the category per unit of width on each side, so width 10 fills the
        // category. Width 8 in a category of 60 pixels gives 24 on each side, a bar of 48.
        const int half = truncToInt(0.05 * w * categoryWidth());
        for (qsizetype i = 0; i < points.size(); ++i) {
            const double v = drawn[static_cast<std::size_t>(i)];
            // A bar starts at zero or, when zero is outside the range, at the edge nearest to it:
            // in a range of 10 to 50 positive bars start at 10.
            const double base = v > 0.0 ? std::max(m_bottom, 0.0) : std::min(m_top, 0.0);
            const int left = points[i].x() - half;
            // Keeps a bar at least one pixel wide when the categories are too narrow for its half
            // width.
            const int right = points[i].x() + half + (half == 0 ? 1 : 0);
            const int yBase = valueY(base);
            const int yValue = points[i].y();
            // A negative value lies below its base, so the upper of the two rows is taken as the
            // top and the height is made positive.
            painter.fillRect(
                QRect(left, std::min(yBase, yValue), right - left, std::abs(yBase - yValue)),
                toQColor(colour));
        }
        break;
    }
    case kStyleArea: {
        painter.setPen(solidPen(colour, 1));
        const double base = m_top < 0.0 ? m_top : std::max(m_bottom, 0.0);
        const int yBase = valueY(base);
        QPolygon area;
        // The outline drops to the base under the first and last drawn points, and drawPolygon
        // joins its ends along the base.
        area.append(QPoint(points.front().x(), yBase));
        area.append(points);
        area.append(QPoint(points.back().x(), yBase));
        painter.drawPolygon(area);
        break;
    }
    default:
        break;
    }
    painter.restore();
}

void CCategoryChart::drawAllSeries(QPainter& painter) const {
    // Goes backwards so that series 0 is painted last and lies on top where series overlap.
    for (int series = kSeriesCount - 1; series >= 0; --series) {
        drawSeries(painter, series);
    }
}

} // namespace quilvorn::charts
