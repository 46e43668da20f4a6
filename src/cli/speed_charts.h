#pragma once

// The two chart pictures of the speed report, rendered off-screen for the command line.

#include "engines/report/speed_report.h"

#include <cstdint>
#include <vector>

namespace quilvorn::cli {

// The packet chart of the ten packet sizes, written as a BMP file.
engines::ChartPictureWriter packetChartPicture(const engines::PacketResults& results);

// The range chart over capacityMiB positions, written as a BMP file.
engines::ChartPictureWriter rangeChartPicture(const std::vector<double>& rangeRead,
                                              const std::vector<double>& rangeWrite,
                                              std::uint32_t capacityMiB);

} // namespace quilvorn::cli
