#pragma once

// Times as results and reports give them.

#include <chrono>
#include <string>

namespace quilvorn::results {

// In UTC, as ISO 8601: "2026-12-18T00:44:38Z". For JSON and the history.
std::string IsoUtc(std::chrono::system_clock::time_point time);

// Local time to the minute, as a report's header gives it: "2026-12-17 23:20".
std::string LocalReportDate(std::chrono::system_clock::time_point time);

} // namespace quilvorn::results
