/*
 * Presents one speed run as text tables or as a JSON object, both built from the same SpeedRun.
 * Its packetResults and params pointers must refer to live objects during the call. Packet rates
 * lie in pairs, the read rate of size i at 2 * i and its write rate right after, so size 3 uses
 * entries 6 and 7. The tables show rates as formatted text, while the JSON keeps the numbers.
 */
#include "speed_output.h"

#include "engines/report/speed_report.h"

#include <iomanip>
#include <vector>

namespace quilvorn::cli {

namespace {

void printRow(std::ostream& out, const std::string& item, const std::string& read,
              const std::string& write) {
    // A width holds for one field only and is set again for each; it is a minimum, so longer text
    // is not cut but shifts the columns after it.
    out << std::left << std::setw(20) << item << std::right << std::setw(16) << read
        << std::setw(16) << write << '\n';
}

nlohmann::json rates(double read, double write) {
    // Pairs that start with a string make the JSON library build an object here, not an array.
    return {{"read", read}, {"write", write}};
}

// The skipped sizes are the last ones: with ten sizes and two skipped, index 7 gives 9 and was
// measured, index 8 gives 10 and was not.
bool skipped(const SpeedRun& run, std::size_t packetIndex) {
    return packetIndex + run.params->packetSizesSkipped >= engines::kPacketSizeCount;
}

// Where a failed test was: null when it did not fail or failed before any transfer.
nlohmann::json failurePlaceJson(const engines::SpeedFailurePlace& place) {
    using Phase = engines::SpeedFailurePlace::Phase;
    const char* pass = place.direction == engines::PassDirection::Read ? "read" : "write";
    switch (place.phase) {
    case Phase::None:
        break;
    case Phase::Packet:
    case Phase::PacketCached:
        return {{"test", "packet"},
                {"bytes", engines::kPacketSizes[place.packetIndex].bytes},
                {"pass", pass},
                {"cached", place.phase == Phase::PacketCached},
                {"text", engines::DescribeSpeedFailurePlace(place)}};
    // Opening has no read or write direction, so "open" stands in for the pass.
    case Phase::RangeOpen:
        return {{"test", "range"},
                {"pass", "open"},
                {"text", engines::DescribeSpeedFailurePlace(place)}};
    case Phase::Range:
        return {{"test", "range"},
                {"positionMiB", place.positionMiB},
                {"pass", pass},
                {"text", engines::DescribeSpeedFailurePlace(place)}};
    }
    // Reached for Phase::None; nullptr becomes a JSON null.
    return nullptr;
}

} // namespace

void printSpeedTables(std::ostream& out, const SpeedRun& run) {
    const auto& r = *run.packetResults;
    out << "Data Packet Transfer Speed Test\n";
    printRow(out, "Data Packet Size", "Read Speed", "Write Speed");
    for (std::size_t i = 0; i < engines::kPacketSizeCount; ++i) {
        if (skipped(run, i)) {
            // Larger than the medium: not measured, which a rate of 0 would not say.
            printRow(out, engines::kPacketSizes[i].reportName, "skipped", "skipped");
            continue;
        }
        printRow(out, engines::kPacketSizes[i].reportName, engines::FormatRate(r[2 * i]),
                 engines::FormatRate(r[2 * i + 1]));
    }
    const auto& s = run.statistics;
    out << "\nFull Range Transfer Speed Test\n";
    // A stopped or failed test measured only part of the medium; the figures are of that part.
    out << "Measured " << s.measuredMiB << " of " << run.params->rangeCount << " MB\n";
    printRow(out, "Item", "Read Speed", "Write Speed");
    printRow(out, "Max. Speed", engines::FormatRate(s.maxRead), engines::FormatRate(s.maxWrite));
    printRow(out, "Min. Speed", engines::FormatRate(s.minRead), engines::FormatRate(s.minWrite));
    printRow(out, "Avg. Speed", engines::FormatRate(s.avgRead), engines::FormatRate(s.avgWrite));
    out << engines::kRateUnitNote << '\n';
}

nlohmann::json speedRunJson(const SpeedRun& run) {
    const auto& r = *run.packetResults;
    nlohmann::json packets = nlohmann::json::array();
    for (std::size_t i = 0; i < engines::kPacketSizeCount; ++i) {
        // A skipped size keeps its entry, so positions in the array match kPacketSizes; readers
        // must check "skipped" before they trust the rates.
        packets.push_back({{"bytes", engines::kPacketSizes[i].bytes},
                           {"name", engines::kPacketSizes[i].reportName},
                           {"read", r[2 * i]},
                           {"write", r[2 * i + 1]},
                           {"skipped", skipped(run, i)}});
    }
    const auto& s = run.statistics;
    const auto& params = *run.params;
    // An error code outranks a stop: a run with a nonzero code that was also stopped is reported
    // as "error".
    nlohmann::json json = {
        {"device", run.device},
        {"mode", run.direct ? "direct" : "file"},
        {"title", run.title},
        {"capacityMB", run.capacityMiB}, // kept for callers; the same as capacityMiB
        {"capacityMiB", run.capacityMiB},
        {"outcome", run.code != 0 ? "error"
                    : run.stopped ? "stopped"
                                  : "finished"},
        {"code", run.code},
        {"unit", "MB/s"},
        {"bytesPerMB", 1000000},
        {"packets", packets},
        {"range",
         {{"positions", params.rangeCount},
          {"measuredMB", s.measuredMiB}, // kept for callers; the same as measuredMiB
          {"measuredMiB", s.measuredMiB},
          {"read", params.rangeRead},
          {"write", params.rangeWrite},
          {"max", rates(s.maxRead, s.maxWrite)},
          {"min", rates(s.minRead, s.minWrite)},
          {"avg", rates(s.avgRead, s.avgWrite)}}},
    };
    // Both branches are wrapped as JSON so that the conditional has one type. The path is present
    // only when the report was saved, otherwise the value is null.
    json["report"] = run.report ? nlohmann::json(*run.report) : nlohmann::json(nullptr);
    json["failedAt"] = failurePlaceJson(params.failedAt);
    return json;
}

} // namespace quilvorn::cli
