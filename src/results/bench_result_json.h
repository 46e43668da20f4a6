#pragma once

// A bench card's result as the window and the command line keep it: one JSON object with the
// verdict, its figures, the card, the program and the time.

#include "engines/bench/bench_result.h"
#include "results/time_text.h"
#include "storage/card_identity.h"

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace quilvorn::results {

// identity: read before the test (a pulled card has none). program: "quilvorn-cli 1.2.0".
nlohmann::ordered_json BenchResultJson(const std::optional<storage::CardIdentity>& identity,
                                       const engines::BenchCardResult& result,
                                       const std::string& program);

// One JSON object on one line. Text from outside (a title, a device path) need not be UTF-8:
// bytes that are not become U+FFFD instead of ending the program after the test has run.
inline std::string JsonLine(const nlohmann::json& object) {
    return object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

} // namespace quilvorn::results
