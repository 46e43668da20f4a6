#pragma once

// The pictures of the reports, rendered off-screen for the command line.

#include "engines/diag/surface_map.h"
#include "engines/promise/sustain_check.h"
#include "engines/report/speed_report.h"

#include <QtGlobal>
#include <cstdint>
#include <memory>
#include <vector>

namespace quilvorn::charts {
class OffscreenGuiApplication;
}

namespace quilvorn::cli {

// Keeps what drawing text needs alive while the report's pictures are written. Meanwhile Qt's
// own messages (such as its "XDG_RUNTIME_DIR not set" warning when run as root) are dropped:
// the command line prints only its own lines. Critical and fatal ones still reach stderr.
class ChartRendering {
public:
    ChartRendering();
    ~ChartRendering();
    ChartRendering(const ChartRendering&) = delete;
    ChartRendering& operator=(const ChartRendering&) = delete;

    // The packet chart of the ten packet sizes, written as a BMP file.
    [[nodiscard]] engines::ChartPictureWriter
    packetChart(const engines::PacketResults& results) const;
    // The range chart over capacityMiB positions, written as a BMP file.
    [[nodiscard]] engines::ChartPictureWriter rangeChart(const std::vector<double>& rangeRead,
                                                         const std::vector<double>& rangeWrite,
                                                         std::uint32_t capacityMiB) const;
    // The sustained write's rate against GiB written, the cache's end marked, as a BMP file.
    [[nodiscard]] engines::ChartPictureWriter
    sustainChart(const engines::SustainReport& report) const;
    // The map of the card's surface, written as a PNG file.
    [[nodiscard]] engines::ChartPictureWriter surfaceMap(engines::SurfaceMap map) const;

private:
    using MessageHandler = void (*)(QtMsgType, const QMessageLogContext&, const QString&);
    MessageHandler m_previousHandler;
    std::unique_ptr<charts::OffscreenGuiApplication> m_application;
};

} // namespace quilvorn::cli
