/*
 * Paints chart legends in two layouts: a framed box with stacked entries, or a single row filled
 * from the right. Both measure names with the painter's current font, so the caller sets it first.
 * Pen and clip changes sit between save and restore, so they do not leak into later drawing.
 */
#include "charts/chart_legend.h"

#include <QFontMetrics>
#include <QPainter>
#include <algorithm>

namespace quilvorn::charts {

void DrawLegend(QPainter& painter, const QRect& plot, int lineHeight, int padding,
                std::span<const LegendEntry> entries) {
    if (entries.empty()) {
        return;
    }
    const int line = lineHeight;
    const int pad = padding;
    int nameWidth = 0;
    for (const LegendEntry& entry : entries) {
        nameWidth = std::max(nameWidth, painter.fontMetrics().horizontalAdvance(entry.name));
    }
    const int boxWidth = 3 * pad + 2 * line + nameWidth;
    const int boxHeight = 2 * pad + line * static_cast<int>(entries.size());
    const QRect box(plot.right() - pad - boxWidth, plot.top() + pad, boxWidth, boxHeight);
    painter.save();
    painter.setClipRect(plot);
    painter.fillRect(box, Qt::white);
    painter.setPen(QPen(Qt::black, 1));
    // A one-pixel pen puts the right and bottom edges one pixel outside the rectangle, so
    // shrinking it keeps the frame on the white fill.
    painter.drawRect(box.adjusted(0, 0, -1, -1));
    int y = box.top() + pad;
    for (const LegendEntry& entry : entries) {
        painter.setPen(QPen(toQColor(entry.colour), 2));
        painter.drawLine(box.left() + pad, y + line / 2, box.left() + pad + 2 * line, y + line / 2);
        painter.setPen(Qt::black);
        painter.drawText(QRect(box.left() + 2 * pad + 2 * line, y, nameWidth + pad, line),
                         Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, entry.name);
        y += line;
    }
    painter.restore();
}

void DrawLegendRow(QPainter& painter, const QRect& area, std::span<const LegendEntry> entries) {
    const QFontMetrics metrics = painter.fontMetrics();
    const int line = std::max(1, metrics.height());
    const int stroke = 2 * line;
    const int gap = std::max(2, line / 3);
    int x = area.right() - gap;
    const int middle = area.top() + area.height() / 2;
    painter.save();
    painter.setClipRect(area);
    // From the right: the last entry ends at the area's right edge.
    for (auto entry = entries.rbegin(); entry != entries.rend(); ++entry) {
        const int nameWidth = metrics.horizontalAdvance(entry->name);
        x -= nameWidth;
        painter.setPen(Qt::black);
        painter.drawText(QRect(x, middle - line / 2, nameWidth + 1, line),
                         Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, entry->name);
        x -= gap + stroke;
        painter.setPen(QPen(toQColor(entry->colour), 2));
        painter.drawLine(x, middle, x + stroke, middle);
        // Entries that no longer fit run past the left edge and are clipped, the earliest ones
        // first.
        x -= 2 * gap;
    }
    painter.restore();
}

} // namespace quilvorn::charts
