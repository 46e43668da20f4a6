/*
 * Connects each chart to a widget: the chart's redraw handler calls update(), and Qt later calls
 * paintEvent(), which lets the chart draw itself.
 */
#include "gui/widgets/chart_windows.h"

#include <QMouseEvent>
#include <QPainter>

namespace quilvorn::gui {

CategoryChartWindow::CategoryChartWindow(QWidget* parent) : QWidget(parent) {
    // Qt then leaves the background unerased, so the chart must cover the whole rectangle.
    setAttribute(Qt::WA_OpaquePaintEvent);
    m_chart.setRedrawHandler([this] { update(); });
}

void CategoryChartWindow::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    m_chart.paint(painter, rect());
}

RangeChartWindow::RangeChartWindow(QWidget* parent) : QWidget(parent) {
    setAttribute(Qt::WA_OpaquePaintEvent);
    m_chart.setRedrawHandler([this] { update(); });
}

void RangeChartWindow::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    m_chart.paint(painter, rect());
}

void RangeChartWindow::mouseDoubleClickEvent(QMouseEvent* event) {
    event->accept();
}

} // namespace quilvorn::gui
