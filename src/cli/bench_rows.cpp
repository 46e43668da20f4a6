/*
 * Turns bench rows into a JSON object, a history record or the lines of a text table. The first
 * two hand the row's identity and the result on with the same program string. The table is built
 * afresh from the rows on each call, and a finished result takes precedence over the live snapshot
 * of its card.
 */
#include "bench_rows.h"

#include "history/bench_record.h"
#include "quilvorn_version.h"
#include "results/bench_result_json.h"

#include <cstdio>

namespace quilvorn::cli {

namespace {

using Json = nlohmann::ordered_json;

constexpr const char* kProgram = "quilvorn-cli " QUILVORN_VERSION;

std::string fixed(double value, int decimals) {
    char text[32];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

// Cuts or fills to width bytes, then adds one space, so neighbouring columns stay apart even when
// a text fills its own.
std::string padded(std::string text, std::size_t width) {
    if (text.size() > width) {
        text.resize(width);
    }
    return text + std::string(width - text.size(), ' ') + " ";
}

} // namespace

Json BenchResultJson(const BenchRow& row, const engines::BenchCardResult& r) {
    return results::BenchResultJson(row.identity, r, kProgram);
}

history::TestRecord BenchTestRecord(const BenchRow& row, const engines::BenchCardResult& r) {
    return history::BenchTestRecord(row.identity, r, kProgram);
}

std::vector<std::string> BenchTableLines(const std::vector<BenchRow>& rows) {
    std::vector<std::string> lines;
    lines.push_back(padded("Device", 14) + padded("Card", 24) + padded("Now", 30) +
                    padded("Done", 5) + padded("MB/s", 7) + "Verdict");
    for (const auto& row : rows) {
        std::string now, done, rate, verdict;
        if (row.result) {
            now = row.result->summary;
            verdict = engines::BenchVerdictText(row.result->verdict);
            // Guards the division; 500,000,000 bytes in 10 seconds gives 50.0.
            if (row.result->seconds > 0) {
                rate = fixed(row.result->bytesMoved / row.result->seconds / 1e6, 1);
            }
        } else if (row.card) {
            const auto s = row.card->snapshot();
            now = s.activity;
            // A negative percentage leaves the column blank.
            done = s.percent >= 0 ? std::to_string(s.percent) + "%" : "";
            rate = s.seconds > 0 ? fixed(s.rateMBps(), 1) : "";
            verdict = "testing";
        }
        lines.push_back(padded(row.device, 14) + padded(row.description, 24) + padded(now, 30) +
                        padded(done, 5) + padded(rate, 7) + verdict);
    }
    return lines;
}

} // namespace quilvorn::cli
