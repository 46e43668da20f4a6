#pragma once

#include "charts/colour.h"

#include <QRect>
#include <QString>
#include <span>

class QPainter;

namespace quilvorn::charts {

// One line of a chart's legend: a short stroke in the curve's colour and its name.
struct LegendEntry {
    QString name;
    ColorRef colour = 0;
};

// The legend as a framed white box in the top right corner of plot, one entry a line of
// lineHeight, with the painter's font; clipped to plot.
void DrawLegend(QPainter& painter, const QRect& plot, int lineHeight, int padding,
                std::span<const LegendEntry> entries);

// The legend as one row, without a box, at the right end of area and centred in its height:
// for a chart whose plot has no corner to spare.
void DrawLegendRow(QPainter& painter, const QRect& area, std::span<const LegendEntry> entries);

} // namespace quilvorn::charts
