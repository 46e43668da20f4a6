#pragma once

// How a speed test ended, and what every front end says of it, in the same words: the
// Speed page logs these lines, `quilvorn-cli speed` prints them.

#include "engines/speed/speed_engine.h"

#include <cstdint>
#include <string>
#include <vector>

namespace quilvorn::engines {

inline constexpr const char* kSpeedFinished = "Speed test finished.";
inline constexpr const char* kSpeedStoppedPartial =
    "Speed test stopped before its end: its results are partial.";

struct SpeedEndLine {
    enum class Kind { Info, Warning, Error };
    Kind kind = Kind::Info;
    std::string text;
};

// The end of a test whose worker returned code (SpeedTestThread), stopped by the user (a
// confirmed Stop, Ctrl-C) or by the watch on a card that stops answering (silent), on device,
// failed where params.failedAt says:
//   a failure: "Error occurred while testing, code <code> (<device>: <what it means>)." and
//     "Failed <place>." when the place is known;
//   a silent card: kSpeedCardSilentEnd (also after a failure): what was not measured is no
//     result;
//   otherwise kSpeedStoppedPartial after a stop, kSpeedFinished after a whole test.
std::vector<SpeedEndLine> SpeedEndLines(std::uint32_t code, bool stopped, bool silent,
                                        const std::string& device,
                                        const SpeedFailurePlace& failedAt);

// Whether the results are those of a whole test.
constexpr bool SpeedResultsWhole(std::uint32_t code, bool stopped, bool silent) {
    return code == 0 && !stopped && !silent;
}

} // namespace quilvorn::engines
