#pragma once

// The two chart pictures of the speed report, rendered off-screen for the command line.

#include "engines/report/speed_report.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace quilvorn::charts {
class OffscreenGuiApplication;
}

namespace quilvorn::cli {

// Keeps what drawing text needs alive while the report's pictures are written.
class ChartRendering {
public:
    ChartRendering();
    ~ChartRendering();
    ChartRendering(const ChartRendering&) = delete;
    ChartRendering& operator=(const ChartRendering&) = delete;

    // The packet chart of the ten packet sizes, written as a BMP file.
    engines::ChartPictureWriter packetChart(const engines::PacketResults& results) const;
    // The range chart over capacityMiB positions, written as a BMP file.
    engines::ChartPictureWriter rangeChart(const std::vector<double>& rangeRead,
                                           const std::vector<double>& rangeWrite,
                                           std::uint32_t capacityMiB) const;

private:
    std::unique_ptr<charts::OffscreenGuiApplication> m_application;
};

} // namespace quilvorn::cli
