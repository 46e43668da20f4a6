#pragma once

// The Promise page's own texts: captions and the lines only the window says. The checks' own
// lines come from engines/promise/promise_check.h, the same as quilvorn-cli prints.

namespace quilvorn::gui::promise_text {

inline constexpr const char* kTabName = "Promise";
inline constexpr const char* kStart = "Start";
inline constexpr const char* kStop = "Stop";
inline constexpr const char* kStopping = "Stopping";
inline constexpr const char* kExport = "Export...";
inline constexpr const char* kCheckLabel = "Check:";
inline constexpr const char* kAmountLabel = "Amount:";
inline constexpr const char* kWholeCard = "Whole card";
inline constexpr const char* kClaimLabel = "Label says:";
inline constexpr const char* kClaimFromCard = "As the card says";
inline constexpr const char* kSecondsLabel = "Seconds:";
inline constexpr const char* kIdleLabel = "Idle pause:";
inline constexpr const char* kNoIdlePause = "None";
inline constexpr const char* kKeepData = "Keep the card's data";
inline constexpr const char* kKeepDataTip =
    "The part checked (1 GiB unless an amount is set) is saved on this computer first and put "
    "back when the test ends.";

inline constexpr const char* kNotStarted = "Test not started.";
inline constexpr const char* kContinue = "Continue?";
inline constexpr const char* kStopAsked = "Stop: the test ends after the transfer under way.";
// The progress line: "%1  %2 of %3" (phase, bytes done, bytes to do) or "%1  %2 transfers".
inline constexpr const char* kNoResult = "No result yet.";

} // namespace quilvorn::gui::promise_text
