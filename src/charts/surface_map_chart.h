#pragma once

// The map of the card's surface (engines/diag/surface_map.h) drawn with QPainter on any paint
// device: the cells in rows from the card's first sector, left to right, coloured by their
// state and darker where the run was slower there, and a small legend below them. The window
// draws it live; the report embeds it as a PNG picture.

#include "engines/diag/surface_map.h"
#include "engines/report/speed_report.h"

#include <QColor>
#include <QImage>
#include <QPoint>
#include <QRect>
#include <QSize>
#include <cstddef>
#include <optional>

class QFontMetrics;
class QPainter;

namespace quilvorn::charts {

inline constexpr QSize kDefaultSurfacePictureSize{640, 400};

QColor SurfaceStateColour(engines::SurfaceState state);

// The cell's colour: its state's, its brightness scaled down by how much slower than the map's
// fastest cell it was (at most by kSlowestShade), by the rate the map shades by. A cell
// without that rate has its state's colour.
inline constexpr double kSlowestShade = 0.45;
QColor SurfaceCellColour(const engines::SurfaceMap& map, std::size_t index);

// Where the grid and the legend lie in an area of the given size: the grid on top, as wide as
// the area, its cells as tall as wide where there is room; the legend's lines below it. Cells
// split the grid's pixels evenly and are at least one pixel; a cell wide enough keeps a
// one-pixel gap to its neighbours.
class SurfaceMapLayout {
public:
    SurfaceMapLayout(const QRect& area, const engines::SurfaceMap& map, const QFontMetrics& metrics,
                     bool legend = true);

    [[nodiscard]] const QRect& area() const { return m_area; }
    [[nodiscard]] const QRect& grid() const { return m_grid; }
    [[nodiscard]] const QRect& legend() const { return m_legend; } // empty: no legend
    // The cell's painted rectangle (without its gap).
    [[nodiscard]] QRect cellRect(std::size_t index) const;
    // The cell under point, gaps included; none outside the grid.
    [[nodiscard]] std::optional<std::size_t> cellAt(const QPoint& point) const;

private:
    [[nodiscard]] int columnEdge(int column) const;
    [[nodiscard]] int rowEdge(int row) const;

    QRect m_area;
    QRect m_grid;
    QRect m_legend;
    int m_columns = 0;
    int m_rows = 0;
    int m_gap = 0;
};

// The map and its legend in area, with the painter's font; or as laid out.
void DrawSurfaceMap(QPainter& painter, const QRect& area, const engines::SurfaceMap& map,
                    bool legend = true);
void DrawSurfaceMap(QPainter& painter, const SurfaceMapLayout& layout,
                    const engines::SurfaceMap& map);

// The map as the report shows it, on white, as wide as size and no taller than it and the map
// need, and where its cells lie there.
SurfaceMapLayout SurfacePictureLayout(const engines::SurfaceMap& map,
                                      QSize size = kDefaultSurfacePictureSize);
QImage SurfaceMapImage(const engines::SurfaceMap& map, QSize size = kDefaultSurfacePictureSize);

// Writes the picture as PNG into the open file fd (left open); false when it could not.
bool WriteSurfaceMapPng(const engines::SurfaceMap& map, int fd,
                        QSize size = kDefaultSurfacePictureSize);

// The writer of the report's picture base + "surface.png", holding its own copy of the map.
engines::ChartPictureWriter SurfaceMapPictureWriter(engines::SurfaceMap map,
                                                    QSize size = kDefaultSurfacePictureSize);

} // namespace quilvorn::charts
