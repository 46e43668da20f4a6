#pragma once

#include "charts/category_chart.h"
#include "charts/range_chart.h"

#include <QWidget>

namespace quilvorn::gui {

// The Speed page's chart windows: each shows its chart over its whole client area and
// repaints when the chart asks for a redraw. They have no mouse or keyboard handling.
class CategoryChartWindow : public QWidget {
    Q_OBJECT
public:
    explicit CategoryChartWindow(QWidget* parent = nullptr);

    charts::CCategoryChart& chart() { return m_chart; }
    [[nodiscard]] const charts::CCategoryChart& chart() const { return m_chart; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    charts::CCategoryChart m_chart;
};

class RangeChartWindow : public QWidget {
    Q_OBJECT
public:
    explicit RangeChartWindow(QWidget* parent = nullptr);

    charts::RangeChart& chart() { return m_chart; }
    [[nodiscard]] const charts::RangeChart& chart() const { return m_chart; }

protected:
    void paintEvent(QPaintEvent* event) override;
    // Swallowed: a double-click on the chart does nothing, not even reach the page.
    void mouseDoubleClickEvent(QMouseEvent* event) override;

private:
    charts::RangeChart m_chart;
};

} // namespace quilvorn::gui
