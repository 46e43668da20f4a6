/*
 * Turns a surface map into pixels in three steps: a layout places the grid and legend, a drawing
 * pass fills the cells and writes the legend, and a picture step wraps both into an image, PNG
 * bytes or a writer callback. The legend is flowed twice, once to measure and once to draw, so
 * both passes need the same map, width and font or the words leave the room kept for them.
 * Painting and hit testing share the same rounded cell edges, so a point maps to the cell seen
 * under it.
 */
#include "charts/surface_map_chart.h"

#include "charts/chart_font.h"
#include "storage/host_file.h"

#include <QBuffer>
#include <QByteArray>
#include <QFontMetrics>
#include <QPainter>
#include <algorithm>
#include <array>
#include <utility>
#include <vector>

namespace quilvorn::charts {

namespace {

using engines::SurfaceState;

constexpr std::array kLegendStates = {SurfaceState::Good,       SurfaceState::ReadError,
                                      SurfaceState::WriteError, SurfaceState::VerifyMismatch,
                                      SurfaceState::NotStored,  SurfaceState::NotTested};
// Also sets the picture's margin, half of it rounded down: 7 pixels.
constexpr int kPictureFontPx = 15;

// One entry of the legend: a swatch and its words, or words alone.
struct LegendItem {
    QString text;
    std::optional<QColor> swatch;
};

// The states come first, in the order of kLegendStates, whether or not the map holds them. The
// words about shading follow once the map has a fastest rate, so the legend can grow by a line
// while a run is going on.
std::vector<LegendItem> legendItems(const engines::SurfaceMap& map) {
    std::vector<LegendItem> items;
    for (const SurfaceState state : kLegendStates) {
        items.push_back(
            {QString::fromLatin1(engines::SurfaceStateName(state)), SurfaceStateColour(state)});
    }
    const engines::SurfaceRateKind kind = map.shadedRate();
    if (const auto fastest = map.fastest(kind)) {
        items.push_back(
            {QStringLiteral("darker: slower %1 (fastest %2)")
                 .arg(kind == engines::SurfaceRateKind::Write ? QStringLiteral("writing")
                                                              : QStringLiteral("reading"),
                      QString::fromStdString(engines::FormatRate(*fastest))),
             std::nullopt});
    }
    return items;
}

// A swatch takes one line height plus a third as space before the words: with lines of 18 pixels,
// 18 + 6 = 24. DrawSurfaceMap shifts the text by the same sum, so the two must change together.
int itemWidth(const QFontMetrics& metrics, const LegendItem& item) {
    const int line = metrics.height();
    return metrics.horizontalAdvance(item.text) + (item.swatch ? line + line / 3 : 0);
}

// The legend's items flowed into lines of width, from top left; their rectangles.
std::vector<QRect> flowLegend(const QFontMetrics& metrics, const QPoint& topLeft, int width,
                              const std::vector<LegendItem>& items) {
    const int line = metrics.height();
    const int gap = line;
    std::vector<QRect> rects;
    int x = 0;
    int y = 0;
    for (const LegendItem& item : items) {
        const int w = itemWidth(metrics, item);
        // The test for x > 0 lets an item wider than the whole area stand on its own line without
        // an empty line before it. With width 200, gap 18 and items 90 wide, the second starts at
        // 108 and ends at 198, so it fits; the third would start at 216 and wraps.
        if (x > 0 && x + w > width) {
            x = 0;
            y += line;
        }
        rects.emplace_back(topLeft.x() + x, topLeft.y() + y, w, line);
        x += w + gap;
    }
    return rects;
}

// What the cells are shaded by, found once for a drawing.
struct Shading {
    explicit Shading(const engines::SurfaceMap& map)
        : kind(map.shadedRate()), fastest(map.fastest(kind)) {}
    // Declared before fastest because members are initialised in this order and fastest is looked
    // up by kind.
    engines::SurfaceRateKind kind;
    std::optional<double> fastest;
};

QColor cellColour(const engines::SurfaceMap& map, std::size_t index, const Shading& shading) {
    const QColor base = SurfaceStateColour(map.state(index));
    const engines::SurfaceCell& cell = map.cell(index);
    const auto rate =
        (shading.kind == engines::SurfaceRateKind::Write ? cell.writeRate : cell.readRate)
            .mbPerSecond();
    if (!rate || !shading.fastest) {
        return base;
    }
    // The clamp keeps a rate above the fastest from brightening the colour. With a fastest rate of
    // 20 MB/s, a cell at 10 has share 0.5 and scale 1 - 0.45 * 0.5 = 0.775; one near 0 goes down
    // to 0.55.
    const double share = std::clamp(*rate / *shading.fastest, 0.0, 1.0);
    const double scale = 1.0 - kSlowestShade * (1.0 - share);
    // Hue and saturation stay as they are, so a dark cell still shows its state. The grey of
    // NotTested has no hue; Qt reports that as -1 and accepts it back here.
    return QColor::fromHsvF(base.hsvHueF(), base.hsvSaturationF(), base.valueF() * scale);
}

} // namespace

QColor SurfaceStateColour(SurfaceState state) {
    switch (state) {
    case SurfaceState::NotTested:
        return {211, 211, 211};
    case SurfaceState::Good:
        return {46, 160, 67};
    case SurfaceState::VerifyMismatch:
        return {148, 103, 189};
    case SurfaceState::WriteError:
        return {255, 127, 14};
    case SurfaceState::ReadError:
        return {214, 39, 40};
    case SurfaceState::NotStored:
        return {31, 119, 180};
    }
    // Reached for a value outside the named states. Without a default label, the compiler can warn
    // when a new state has no colour.
    return Qt::black;
}

// Looks up the fastest rate on each call; a loop over the whole grid shares one Shading instead,
// as DrawSurfaceMap does.
QColor SurfaceCellColour(const engines::SurfaceMap& map, std::size_t index) {
    return cellColour(map, index, Shading(map));
}

SurfaceMapLayout::SurfaceMapLayout(const QRect& area, const engines::SurfaceMap& map,
                                   const QFontMetrics& metrics, bool legend)
    : m_area(area), m_columns(static_cast<int>(map.columns())),
      m_rows(static_cast<int>(map.rows())) {
    // The legend is measured first because its height is taken from what the grid may use.
    int legendHeight = 0;
    if (legend) {
        const auto rects = flowLegend(metrics, area.topLeft(), area.width(), legendItems(map));
        // QRect::bottom() is the last pixel row inside the rectangle, hence the + 1 to get a
        // height.
        legendHeight = rects.empty() ? 0 : rects.back().bottom() - area.top() + 1;
        legendHeight += metrics.height() / 2; // apart from the grid
    }
    // Without cells there is nothing to divide by: the grid stays empty and the legend moves up to
    // the top of the area.
    if (m_columns == 0 || m_rows == 0) {
        if (legend) {
            m_legend = QRect(area.left(), area.top(), area.width(), legendHeight);
        }
        return;
    }
    const int width = area.width();
    const int cellSide = std::max(1, width / m_columns);
    // In an area of 626 x 386 with 64 columns, 16 rows and a legend of 40, cellSide is 626 / 64 =
    // 9 and the grid is min(346, 144) = 144 high. In a low area the cells are flattened, and a
    // legend taller than the area leaves a height of 0.
    const int height = std::max(0, std::min(area.height() - legendHeight, cellSide * m_rows));
    m_grid = QRect(area.left(), area.top(), width, height);
    // The gap is taken from the cell's own pixels, so it needs cells of at least 4 pixels both
    // ways.
    m_gap = width / m_columns >= 4 && height / m_rows >= 4 ? 1 : 0;
    if (legend) {
        m_legend = QRect(area.left(), m_grid.bottom() + 1 + metrics.height() / 2, width,
                         legendHeight - metrics.height() / 2);
    }
}

// Multiplying before dividing spreads the leftover pixels: 10 pixels in 4 columns give edges 0, 2,
// 5, 7 and 10. Passing m_columns gives the edge just past the grid, which cellRect needs for the
// last column. The product is formed in long long so that it does not overflow an int.
int SurfaceMapLayout::columnEdge(int column) const {
    return m_grid.left() + static_cast<int>(static_cast<long long>(column) * m_grid.width() /
                                            std::max(m_columns, 1));
}

int SurfaceMapLayout::rowEdge(int row) const {
    return m_grid.top() +
           static_cast<int>(static_cast<long long>(row) * m_grid.height() / std::max(m_rows, 1));
}

QRect SurfaceMapLayout::cellRect(std::size_t index) const {
    if (m_columns == 0) {
        return {};
    }
    const int column = static_cast<int>(index % static_cast<std::size_t>(m_columns));
    const int row = static_cast<int>(index / static_cast<std::size_t>(m_columns));
    const int left = columnEdge(column);
    const int top = rowEdge(row);
    // This QRect constructor takes the last pixel inside as its second corner, so 1 is taken off
    // the next cell's edge, and then the gap.
    return QRect(QPoint(left, top),
                 QPoint(columnEdge(column + 1) - 1 - m_gap, rowEdge(row + 1) - 1 - m_gap));
}

std::optional<std::size_t> SurfaceMapLayout::cellAt(const QPoint& point) const {
    if (m_columns == 0 || m_grid.isEmpty() || !m_grid.contains(point)) {
        return std::nullopt;
    }
    // The last edge at or left of (above) the point.
    int column = static_cast<int>(static_cast<long long>(point.x() - m_grid.left()) * m_columns /
                                  m_grid.width());
    while (column > 0 && columnEdge(column) > point.x()) {
        --column;
    }
    while (column + 1 < m_columns && columnEdge(column + 1) <= point.x()) {
        ++column;
    }
    int row = static_cast<int>(static_cast<long long>(point.y() - m_grid.top()) * m_rows /
                               m_grid.height());
    while (row > 0 && rowEdge(row) > point.y()) {
        --row;
    }
    while (row + 1 < m_rows && rowEdge(row + 1) <= point.y()) {
        ++row;
    }
    return static_cast<std::size_t>(row) * static_cast<std::size_t>(m_columns) +
           static_cast<std::size_t>(column);
}

void DrawSurfaceMap(QPainter& painter, const QRect& area, const engines::SurfaceMap& map,
                    bool legend) {
    DrawSurfaceMap(painter, SurfaceMapLayout(area, map, painter.fontMetrics(), legend), map);
}

void DrawSurfaceMap(QPainter& painter, const SurfaceMapLayout& layout,
                    const engines::SurfaceMap& map) {
    // Saved and restored so that the clip and pens set here do not reach the caller's later
    // drawing.
    painter.save();
    painter.setClipRect(layout.area());
    const Shading shading(map);
    for (std::size_t i = 0; i < map.cellCount(); ++i) {
        painter.fillRect(layout.cellRect(i), cellColour(map, i, shading));
    }
    // An empty rectangle means the layout was made without a legend.
    if (!layout.legend().isEmpty()) {
        const QFontMetrics metrics = painter.fontMetrics();
        const auto items = legendItems(map);
        // Flowed with the painter's current font, which must be the one the layout was measured
        // with, and with the area's width, as the constructor did.
        const auto rects =
            flowLegend(metrics, layout.legend().topLeft(), layout.area().width(), items);
        const int line = metrics.height();
        for (std::size_t i = 0; i < items.size(); ++i) {
            QRect text = rects[i];
            if (items[i].swatch) {
                const QRect swatch(text.left(), text.top() + 2, line - 4, line - 4);
                painter.fillRect(swatch, *items[i].swatch);
                painter.setPen(Qt::darkGray);
                // drawRect with a one-pixel pen paints one pixel further right and down than the
                // rectangle, so it is shrunk to keep the frame on the swatch.
                painter.drawRect(swatch.adjusted(0, 0, -1, -1));
                text.setLeft(text.left() + line + line / 3);
            }
            painter.setPen(Qt::black);
            painter.drawText(text, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
                             items[i].text);
        }
    }
    painter.restore();
}

namespace {

// A picture of 640 x 400 leaves an area of 626 x 386 starting at (7, 7).
QRect pictureArea(QSize size) {
    const int margin = kPictureFontPx / 2;
    return QRect(QPoint(0, 0), size).adjusted(margin, margin, -margin, -margin);
}

} // namespace

SurfaceMapLayout SurfacePictureLayout(const engines::SurfaceMap& map, QSize size) {
    return SurfaceMapLayout(pictureArea(size), map, QFontMetrics(chartFont(kPictureFontPx)));
}

QImage SurfaceMapImage(const engines::SurfaceMap& map, QSize size) {
    if (size.isEmpty()) {
        return {};
    }
    // As tall as the map and its legend need: a small image's few rows leave no blank below.
    const SurfaceMapLayout layout = SurfacePictureLayout(map, size);
    // With an empty map the grid's bottom is -1, so the legend decides the height.
    const int used = std::max(layout.grid().bottom(), layout.legend().bottom()) + 1;
    QImage image(size.width(), std::min(size.height(), used + kPictureFontPx / 2),
                 QImage::Format_RGB32);
    // A new QImage has undefined pixels, and the drawing leaves the margins and gaps untouched.
    image.fill(Qt::white);
    QPainter painter(&image);
    painter.setFont(chartFont(kPictureFontPx));
    DrawSurfaceMap(painter, layout, map);
    return image;
}

bool WriteSurfaceMapPng(const engines::SurfaceMap& map, int fd, QSize size) {
    const QImage image = SurfaceMapImage(map, size);
    if (image.isNull()) {
        return false;
    }
    // Encoded in memory first, so a failed encoding writes nothing to fd.
    QByteArray bytes;
    QBuffer buffer(&bytes);
    if (!buffer.open(QIODevice::WriteOnly) || !image.save(&buffer, "PNG")) {
        return false;
    }
    return storage::WriteAll(fd, bytes.constData(), static_cast<std::size_t>(bytes.size()))
        .has_value();
}

engines::ChartPictureWriter SurfaceMapPictureWriter(engines::SurfaceMap map, QSize size) {
    // The map is moved into the callback, which can therefore run after the caller's map is gone;
    // each call draws the picture anew.
    return [map = std::move(map), size](int fd) { return WriteSurfaceMapPng(map, fd, size); };
}

} // namespace quilvorn::charts
