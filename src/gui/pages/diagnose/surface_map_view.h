#pragma once

#include "charts/surface_map_chart.h"
#include "engines/diag/surface_map.h"
#include "gui/bridges/diag_sink_bridge.h"

#include <QFont>
#include <QString>
#include <QWidget>
#include <cstddef>
#include <optional>

namespace quilvorn::gui {

// The Diagnose page's live map of the card's surface: the run's cells as the charts draw them,
// filled in from the worker's queued reports as the run goes, with the range and what happened
// there as each cell's tool tip. It keeps the last run's map until the next run or clear().
class SurfaceMapView : public QWidget {
    Q_OBJECT
public:
    explicit SurfaceMapView(QWidget* parent = nullptr);

    // Takes the bridge's reports, queued onto the window thread.
    void follow(DiagSinkBridge& bridge);
    // An empty map of the job's card, shown.
    void startRun(const engines::DiagJob& job);
    // A finished map, such as a capacity check's, shown.
    void showMap(engines::SurfaceMap map);
    // No map, hidden.
    void clear();

    [[nodiscard]] const engines::SurfaceMap& map() const { return m_map; }
    // Where the cell lies in the widget, and the tool tip of the cell at point (empty where no
    // cell is).
    [[nodiscard]] QRect cellRect(std::size_t index) const;
    [[nodiscard]] QString toolTipAt(const QPoint& point) const;

    [[nodiscard]] QSize sizeHint() const override;
    [[nodiscard]] QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    bool event(QEvent* event) override;

private:
    void OnError(const quilvorn::engines::DiagErrorInfo& error);
    void OnUnitsDone(const quilvorn::engines::DiagUnitsDone& done);
    void OnStampFigures(const quilvorn::engines::StampSummary& summary);
    [[nodiscard]] QFont legendFont() const;
    [[nodiscard]] charts::SurfaceMapLayout layout() const;

    engines::SurfaceMap m_map;
};

} // namespace quilvorn::gui
