/*
 * Formats clock times as text, with one helper doing the work for both the UTC and the local form.
 */
#include "results/time_text.h"

#include <ctime>

namespace quilvorn::results {

namespace {

std::string formatted(std::chrono::system_clock::time_point time, bool utc, const char* format) {
    const std::time_t t = std::chrono::system_clock::to_time_t(time);
    std::tm parts{};
    // The _r forms fill our own struct, so threads do not share a buffer.
    if ((utc ? ::gmtime_r(&t, &parts) : ::localtime_r(&t, &parts)) == nullptr) {
        return {};
    }
    char text[32];
    // strftime returns 0 when the text does not fit, and the buffer must not be read then. The ISO
    // form needs 21 bytes with its terminator.
    return std::strftime(text, sizeof text, format, &parts) != 0 ? text : "";
}

} // namespace

std::string IsoUtc(std::chrono::system_clock::time_point time) {
    return formatted(time, true, "%Y-%m-%dT%H:%M:%SZ");
}

std::string LocalReportDate(std::chrono::system_clock::time_point time) {
    return formatted(time, false, "%Y-%m-%d %H:%M");
}

} // namespace quilvorn::results
