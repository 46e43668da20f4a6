/*
 * Wraps chart drawing in callbacks that render and write a picture only when called with an open
 * file descriptor. The ChartRendering object has to stay alive until the last callback has run,
 * because it holds the off-screen Qt application and the message filter.
 */
#include "speed_charts.h"

#include "charts/bitmap_file.h"
#include "charts/offscreen_application.h"
#include "charts/speed_charts.h"
#include "charts/surface_map_chart.h"
#include "charts/sustain_chart.h"

#include <QString>
#include <cstdio>

namespace quilvorn::cli {

namespace {

void keepOnlySeriousQtMessages(QtMsgType type, const QMessageLogContext&, const QString& message) {
    if (type == QtCriticalMsg || type == QtFatalMsg) {
        std::fprintf(stderr, "quilvorn-cli: %s\n", qPrintable(message));
    }
}

} // namespace

// The handler goes in before the application exists, so messages from Qt's startup are filtered
// too; this relies on m_previousHandler being declared first.
ChartRendering::ChartRendering()
    : m_previousHandler(qInstallMessageHandler(keepOnlySeriousQtMessages)),
      m_application(std::make_unique<charts::OffscreenGuiApplication>()) {}

ChartRendering::~ChartRendering() {
    // Ended before the old handler returns, so messages from Qt's shutdown still pass the filter.
    m_application.reset();
    qInstallMessageHandler(m_previousHandler);
}

engines::ChartPictureWriter
ChartRendering::packetChart(const engines::PacketResults& results) const {
    // Holds a reference, so results must outlive the returned writer.
    return [&results](int fd) { return charts::writeBmp(charts::PacketChartImage(results), fd); };
}

engines::ChartPictureWriter ChartRendering::rangeChart(const std::vector<double>& rangeRead,
                                                       const std::vector<double>& rangeWrite,
                                                       std::uint32_t capacityMiB) const {
    return [&rangeRead, &rangeWrite, capacityMiB](int fd) {
        return charts::writeBmp(charts::RangeChartImage(capacityMiB, rangeRead, rangeWrite), fd);
    };
}

engines::ChartPictureWriter
ChartRendering::sustainChart(const engines::SustainReport& report) const {
    return [&report](int fd) {
        return charts::writeBmp(charts::SustainChartImage(report.samples, report.passBytes,
                                                          report.figures.cacheBytes,
                                                          charts::kDefaultChartSize),
                                fd);
    };
}

engines::ChartPictureWriter ChartRendering::surfaceMap(engines::SurfaceMap map) const {
    // The map is moved in, so the caller's own may go at once.
    return charts::SurfaceMapPictureWriter(std::move(map));
}

} // namespace quilvorn::cli
