#pragma once

// The rows of `quilvorn-cli bench`: one card each, its test, its live state, its result as
// JSON, and the record the history keeps of it.

#include "engines/bench/bench_card.h"
#include "history/history_record.h"
#include "storage/card_identity.h"

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace quilvorn::cli {

struct BenchRow {
    std::string device;
    std::string description;                       // model and size, as the question named it
    std::optional<storage::CardIdentity> identity; // read before the test: a pulled card has none
    std::unique_ptr<engines::BenchCard> card;      // none: the start checks refused it
    std::optional<engines::BenchCardResult> result;
    std::string lastLine;   // the card's latest log line
    std::string seenBefore; // what the history knew of the card, for the final table
};

// The row's result as one JSON object: the verdict, its figures, the card, the program and the
// time.
nlohmann::ordered_json BenchResultJson(const BenchRow& row, const engines::BenchCardResult& result);

// The history's record of a finished card.
history::TestRecord BenchTestRecord(const BenchRow& row, const engines::BenchCardResult& result);

// The live table: a header and one line per row.
std::vector<std::string> BenchTableLines(const std::vector<BenchRow>& rows);

} // namespace quilvorn::cli
