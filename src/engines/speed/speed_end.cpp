/*
 * Builds the closing lines of a speed test in a fixed order: the error and its place first, then
 * how the run ended.
 */
#include "engines/speed/speed_end.h"

namespace quilvorn::engines {

std::vector<SpeedEndLine> SpeedEndLines(std::uint32_t code, bool stopped, bool silent,
                                        const std::string& device,
                                        const SpeedFailurePlace& failedAt) {
    using Kind = SpeedEndLine::Kind;
    std::vector<SpeedEndLine> lines;
    // Any code but 0 is an error: an open refused with EPERM (1) finished nothing either.
    if (code != 0) {
        lines.push_back({Kind::Error, "Error occurred while testing, code " + std::to_string(code) +
                                          " (" + device + ": " + DescribeSpeedDoneCode(code) +
                                          ")."});
        // The place is empty when no phase was recorded or the packet index is out of range; the
        // line is then left out.
        if (const std::string place = DescribeSpeedFailurePlace(failedAt); !place.empty()) {
            lines.push_back({Kind::Error, "Failed " + place + "."});
        }
    }
    // Silence outranks a stop and is reported even after an error: code 5 with silent adds this
    // line, while code 5 with only stopped adds nothing about the stop.
    if (silent) {
        lines.push_back({Kind::Error, kSpeedCardSilentEnd});
    } else if (code == 0) {
        lines.push_back(stopped ? SpeedEndLine{Kind::Warning, kSpeedStoppedPartial}
                                : SpeedEndLine{Kind::Info, kSpeedFinished});
    }
    return lines;
}

} // namespace quilvorn::engines
