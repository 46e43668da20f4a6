#pragma once

// The history's record of a finished bench card, as the window and the command line keep it.

#include "engines/bench/bench_result.h"
#include "history_record.h"
#include "storage/card_identity.h"

#include <optional>
#include <string>

namespace quilvorn::history {

// identity: read before the test (a pulled card has none). program: "quilvorn-cli 1.2.0", named
// in the whole result.
TestRecord BenchTestRecord(const std::optional<storage::CardIdentity>& identity,
                           const engines::BenchCardResult& result, const std::string& program);

} // namespace quilvorn::history
