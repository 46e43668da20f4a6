#pragma once

// What `quilvorn-cli speed` prints: the results as the report shows them, or one JSON object.

#include "engines/speed/range_statistics.h"
#include "engines/speed/speed_engine.h"

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <string>

namespace quilvorn::cli {

struct SpeedRun {
    std::string device;
    bool direct = false;
    std::string title;
    std::uint32_t capacityMiB = 0;
    std::uint32_t code = 0; // the engine's end code
    bool stopped = false;   // ended by Ctrl-C
    const engines::PacketResults* packetResults = nullptr;
    const engines::SpeedTestParams* params = nullptr;
    engines::RangeStatistics statistics;
    std::optional<std::string> report; // path of the report written
};

// The packet table and the range summary, with the report's names and "%.2f MB/s"; the summary
// says how many MiB positions its figures cover.
void printSpeedTables(std::ostream& out, const SpeedRun& run);

// Every rate in MB/s of 1,000,000 bytes ("unit", "bytesPerMB"), as the engine measures them. Sizes
// and positions are in MiB ("capacityMiB", "positions").
nlohmann::json speedRunJson(const SpeedRun& run);

} // namespace quilvorn::cli
