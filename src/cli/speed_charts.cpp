#include "speed_charts.h"

namespace quilvorn::cli {

// Not yet drawn: the report refers to pictures that are missing.
engines::ChartPictureWriter packetChartPicture(const engines::PacketResults& results) {
    (void)results;
    return [](const std::string&) { return false; };
}

engines::ChartPictureWriter rangeChartPicture(const std::vector<double>& rangeRead,
                                              const std::vector<double>& rangeWrite,
                                              std::uint32_t capacityMiB) {
    (void)rangeRead;
    (void)rangeWrite;
    (void)capacityMiB;
    return [](const std::string&) { return false; };
}

} // namespace quilvorn::cli
