/*
 * Draws a map of the card's surface and keeps it current while a run goes on. Reports from the
 * bridge arrive as queued signals, each is added to m_map, and a repaint is requested. Painting,
 * tool tips and cell lookups all work from that one map and from a layout computed when needed.
 * The widget stays hidden until a map is shown, and clear() hides it again.
 */
#include "gui/pages/diagnose/surface_map_view.h"

#include <QEvent>
#include <QFontMetrics>
#include <QHelpEvent>
#include <QPainter>
#include <QToolTip>

namespace quilvorn::gui {

namespace {

// Room for the cells: three pixels wide at 64 columns, at 32 rows kMinimumCellPx high and
// kPreferredCellPx where the page has room; the legend in a smaller face below them.
constexpr int kMinimumWidth = 3 * 64;
constexpr int kMinimumCellPx = 2;
constexpr int kPreferredCellPx = 4;
constexpr double kLegendScale = 0.85;
constexpr int kLegendLines = 3;

} // namespace

SurfaceMapView::SurfaceMapView(QWidget* parent) : QWidget(parent) {
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    setVisible(false);
}

// Queued delivery runs the slots in this widget's thread, so m_map needs no lock against the
// painting. Call this once for a bridge: a second call would connect again and add every report
// twice.
void SurfaceMapView::follow(DiagSinkBridge& bridge) {
    connect(&bridge, &DiagSinkBridge::diagError, this, &SurfaceMapView::OnError,
            Qt::QueuedConnection);
    connect(&bridge, &DiagSinkBridge::unitsDone, this, &SurfaceMapView::OnUnitsDone,
            Qt::QueuedConnection);
    connect(&bridge, &DiagSinkBridge::stampFigures, this, &SurfaceMapView::OnStampFigures,
            Qt::QueuedConnection);
}

void SurfaceMapView::startRun(const engines::DiagJob& job) {
    showMap(engines::SurfaceMap::ForJob(job));
}

void SurfaceMapView::showMap(engines::SurfaceMap map) {
    m_map = std::move(map);
    setVisible(true);
    update();
}

void SurfaceMapView::clear() {
    m_map = engines::SurfaceMap();
    setVisible(false);
}

void SurfaceMapView::OnError(const engines::DiagErrorInfo& error) {
    m_map.addError(error);
    update();
}

void SurfaceMapView::OnUnitsDone(const engines::DiagUnitsDone& done) {
    m_map.addUnitsDone(done);
    update();
}

void SurfaceMapView::OnStampFigures(const engines::StampSummary& summary) {
    m_map.addStampSummary(summary);
    update();
}

QFont SurfaceMapView::legendFont() const {
    QFont small = font();
    small.setPointSizeF(small.pointSizeF() * kLegendScale);
    return small;
}

// Built anew on each call from the present size, map and font, so that drawing and hit testing
// agree after a resize or a new map.
charts::SurfaceMapLayout SurfaceMapView::layout() const {
    return charts::SurfaceMapLayout(rect(), m_map, QFontMetrics(legendFont()));
}

QRect SurfaceMapView::cellRect(std::size_t index) const {
    return layout().cellRect(index);
}

QString SurfaceMapView::toolTipAt(const QPoint& point) const {
    const auto cell = layout().cellAt(point);
    return cell ? QString::fromStdString(engines::DescribeSurfaceCell(m_map, *cell)) : QString();
}

QSize SurfaceMapView::sizeHint() const {
    const int rows = static_cast<int>(engines::SurfaceMap::kMaxRows);
    return {kMinimumWidth * 2,
            rows * kPreferredCellPx + kLegendLines * QFontMetrics(legendFont()).height()};
}

QSize SurfaceMapView::minimumSizeHint() const {
    const int rows = static_cast<int>(engines::SurfaceMap::kMaxRows);
    return {kMinimumWidth,
            rows * kMinimumCellPx + kLegendLines * QFontMetrics(legendFont()).height()};
}

void SurfaceMapView::paintEvent(QPaintEvent* event) {
    (void)event;
    QPainter painter(this);
    painter.setFont(legendFont());
    charts::DrawSurfaceMap(painter, layout(), m_map);
}

bool SurfaceMapView::event(QEvent* event) {
    if (event->type() == QEvent::ToolTip) {
        const auto* help = static_cast<QHelpEvent*>(event);
        if (const auto cell = layout().cellAt(help->pos())) {
            // Passing the cell's rectangle makes Qt drop the tip once the mouse leaves that cell,
            // so a neighbour does not keep showing the old text.
            QToolTip::showText(help->globalPos(), toolTipAt(help->pos()), this, cellRect(*cell));
        } else {
            QToolTip::hideText();
            // Ignoring the event lets Qt offer it to the parent widget, though it counts as
            // handled here.
            event->ignore();
        }
        return true;
    }
    return QWidget::event(event);
}

} // namespace quilvorn::gui
