#pragma once

#include "charts/chart_legend.h"
#include "charts/chart_rect.h"
#include "charts/chart_series.h"
#include "charts/colour.h"

#include <QFont>
#include <QSize>
#include <QString>
#include <array>
#include <functional>
#include <optional>
#include <span>
#include <utility>
#include <vector>

class QPainter;
class QImage;

namespace quilvorn::charts {

// A horizontal value-grid line and its label value.
struct ValueTick {
    double value = 0.0;
    int y = 0;
};

// Where category label `index` is drawn.
struct CategoryLabelSlot {
    int index = 0;
    ChartRect box;
};

// Up to six series of values over a row of named categories, with a title, a value axis with
// grid lines and numbered labels, category labels under the plot, and a BMP export. Draws on
// any QPainter; a window shows it by calling paint() from its paint event and repaints when the
// redraw handler fires.
class CCategoryChart {
public:
    static constexpr int kSeriesCount = 6;
    static constexpr int kMaxDivisions = 100;
    static constexpr int kMaxCategoryLabels = 1 << 16;
    static constexpr ColorRef kDefaultBackground = makeColorRef(200, 255, 255); // 0xFFFFC8

    // --- export and painting
    // Lays out for the client rectangle's size and paints in screen order: background, title,
    // category and value grid, zero line, axes, value labels, category labels, series 5 down
    // to 0 (series 0 on top).
    void paint(QPainter& painter, const QRect& client);
    // A legend in one row at the right end of the title's row, drawn last; none when empty (the
    // default) or without a title row.
    void setLegend(std::vector<LegendEntry> entries) { m_legend = std::move(entries); }
    [[nodiscard]] std::span<const LegendEntry> legend() const { return m_legend; }
    // Lays out and paints in export order: background, title, grid, zero line, series,
    // axes, value labels, category labels (the series lie under axes and labels).
    void paintForExport(QPainter& painter, const QRect& client);
    // Renders off-screen in export order at the size of the last client rectangle (or at
    // `size`) and writes a BMP file. False, silently, when the size is empty or the file cannot
    // be written.
    bool saveBitmap(const QString& path);
    bool saveBitmap(const QString& path, QSize size);
    // The same picture, rendered at size; a null image when the size is empty.
    QImage bitmap(QSize size);

    // --- settings
    void setLabelStep(int step); // below 1 becomes 1
    [[nodiscard]] int labelStep() const { return m_labelStep; }
    // Grows the label array as needed; false for a negative index or one beyond
    // kMaxCategoryLabels.
    bool setCategoryLabel(int index, const QString& text);
    [[nodiscard]] std::optional<QString> categoryLabel(int index) const;
    [[nodiscard]] int categoryLabelCount() const {
        return static_cast<int>(m_categoryLabels.size());
    }
    void setCategoryAxisTitle(const QString& title);
    [[nodiscard]] const QString& categoryAxisTitle() const { return m_categoryAxisTitle; }
    void setValueAxisTitle(const QString& title);
    [[nodiscard]] const QString& valueAxisTitle() const { return m_valueAxisTitle; }
    // False, and nothing changes, unless step is a positive finite number.
    bool setValueStep(double step);
    [[nodiscard]] double valueStep() const { return m_valueStep; }
    void showValueLabels(bool show) { m_showValueLabels = show; }
    [[nodiscard]] bool valueLabelsShown() const { return m_showValueLabels; }
    void setDivisions(int divisions); // 100 above 99, 0 below 1
    [[nodiscard]] int divisions() const { return m_divisions; }
    void setTitle(const QString& title);
    [[nodiscard]] const QString& title() const { return m_title; }
    void setBackgroundColour(ColorRef colour);
    [[nodiscard]] ColorRef backgroundColour() const { return m_background; }

    // --- series 0 to 5; any other series number fails and changes nothing
    bool setSeriesColour(int series, ColorRef colour);
    bool setSeriesWidth(int series, int width);
    bool setSeriesStyle(int series, int style);
    bool setSeriesMarker(int series, int marker);
    [[nodiscard]] std::optional<ColorRef> seriesColour(int series) const;
    [[nodiscard]] std::optional<int> seriesWidth(int series) const;
    [[nodiscard]] std::optional<int> seriesStyle(int series) const;
    [[nodiscard]] std::optional<int> seriesMarker(int series) const;
    bool setValue(int series, int index, double value);
    bool addValue(int series, double value);
    [[nodiscard]] std::optional<double> value(int series, int index) const;
    [[nodiscard]] const CChartSeries* series(int series) const;

    // --- redraw: there is no window here, so a redraw request goes to the handler (a widget
    // installs one that schedules its repaint). Settings that change the picture's frame
    // (titles, background) request it themselves; values do not, their owner redraws after a
    // batch of changes.
    void setRedrawHandler(std::function<void()> handler) { m_redrawHandler = std::move(handler); }
    void redraw();

    // --- layout: rectangles and value range for a client area of this size. Rectangles are in
    // client coordinates (origin at the client's top-left corner); paint() translates.
    void layout(QSize clientSize);
    [[nodiscard]] ChartRect clientRect() const { return m_client; }
    [[nodiscard]] ChartRect outerRect() const { return m_outer; }
    [[nodiscard]] ChartRect titleRect() const { return m_titleRect; }
    [[nodiscard]] ChartRect bodyRect() const { return m_body; }
    [[nodiscard]] ChartRect plotRect() const { return m_plot; }
    [[nodiscard]] ChartRect valueLabelRect() const { return m_valueLabelRect; }
    [[nodiscard]] ChartRect categoryLabelRect() const { return m_categoryLabelRect; }
    [[nodiscard]] int pointCount() const { return m_pointCount; }
    [[nodiscard]] double top() const { return m_top; }
    [[nodiscard]] double bottom() const { return m_bottom; }
    // True when top lies above bottom, so values can be placed; otherwise nothing that
    // depends on the value scale (value grid and labels, zero line, series) is drawn.
    [[nodiscard]] bool hasValueScale() const;

    // --- positions under the last layout
    [[nodiscard]] int categoryX(int index) const;
    [[nodiscard]] int valueY(double value) const;
    [[nodiscard]] std::vector<ValueTick> valueTicks() const; // empty without divisions or scale
    [[nodiscard]] std::vector<int>
    categoryGridXs() const; // every label step, then the plot's right
    [[nodiscard]] std::vector<CategoryLabelSlot> categoryLabelSlots() const;
    // The font of the category labels: as tall as the category-label rectangle allows, and
    // narrower where needed, so that the widest label fits its slot with a gap on either side
    // and neighbouring labels never run into each other.
    [[nodiscard]] QFont categoryLabelFont() const;
    // The font of the value labels: at most half the value-label rectangle's width tall and no
    // taller than the value grid's spacing, and narrower where needed, so that the numbers
    // neither overlap each other nor the value-axis title beside them.
    [[nodiscard]] QFont valueLabelFont() const;

    // --- drawing steps, under the last layout
    void drawBackground(QPainter& painter) const;
    void drawTitle(QPainter& painter) const;
    void drawGrid(QPainter& painter) const; // category grid, then value grid
    void drawAxes(QPainter& painter) const;
    void drawValueGrid(QPainter& painter) const;
    void drawCategoryGrid(QPainter& painter) const;
    void drawZeroLine(QPainter& painter) const;
    void drawCategoryLabels(QPainter& painter) const;
    void drawValueLabels(QPainter& painter) const;
    void drawSeries(QPainter& painter, int series) const;
    void drawAllSeries(QPainter& painter) const; // 5 down to 0
    void drawLegend(QPainter& painter) const;

private:
    CChartSeries* seriesAt(int series);
    [[nodiscard]] double categoryWidth() const;
    [[nodiscard]] double scale(double value) const;
    void computeValueRange();

    std::vector<QString> m_categoryLabels;
    int m_labelStep = 1;
    double m_valueStep = 10.0;
    bool m_showValueLabels = true;
    int m_divisions = 0;
    int m_pointCount = 0;
    double m_top = 0.0;
    double m_bottom = 0.0;
    std::array<CChartSeries, kSeriesCount> m_series;
    QString m_title;
    std::vector<LegendEntry> m_legend;
    QString m_valueAxisTitle;
    QString m_categoryAxisTitle;
    ChartRect m_outer;
    ChartRect m_body;
    ChartRect m_titleRect;
    ChartRect m_plot;
    ChartRect m_valueLabelRect;
    ChartRect m_categoryLabelRect;
    ChartRect m_client;
    ColorRef m_background = kDefaultBackground;
    std::function<void()> m_redrawHandler;
};

} // namespace quilvorn::charts
