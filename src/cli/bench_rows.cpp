#include "bench_rows.h"

#include "card_json.h"
#include "fakecheck_output.h"
#include "history/card_key.h"
#include "json_text.h"
#include "quilvorn_version.h"

#include <cstdio>
#include <ctime>

namespace quilvorn::cli {

namespace {

using Json = nlohmann::ordered_json;

constexpr const char* kProgram = "quilvorn-cli " QUILVORN_VERSION;

std::string fixed(double value, int decimals) {
    char text[32];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

std::string padded(std::string text, std::size_t width) {
    if (text.size() > width) {
        text.resize(width);
    }
    return text + std::string(width - text.size(), ' ') + " ";
}

} // namespace

std::string IsoUtc(std::chrono::system_clock::time_point time) {
    const std::time_t t = std::chrono::system_clock::to_time_t(time);
    std::tm utc{};
    ::gmtime_r(&t, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

Json BenchResultJson(const BenchRow& row, const engines::BenchCardResult& r) {
    Json out = {{"event", "ended"},
                {"device", r.device},
                {"slot", row.identity ? Json(row.identity->place) : Json(nullptr)},
                {"test", engines::BenchTestName(r.test)},
                {"verdict", engines::BenchVerdictName(r.verdict)},
                {"verdictText", engines::BenchVerdictText(r.verdict)},
                {"summary", r.summary},
                {"startedAt", IsoUtc(r.startedAt)},
                {"endedAt", IsoUtc(r.endedAt)},
                {"seconds", r.seconds},
                {"bytesMoved", r.bytesMoved},
                {"rateMBps", r.seconds > 0 ? Json(r.bytesMoved / r.seconds / 1e6) : Json(nullptr)},
                {"advertisedBytes", r.advertisedBytes},
                {"realBytes", r.realBytes ? Json(*r.realBytes) : Json(nullptr)},
                {"badSectors", r.badSectors},
                {"errors", r.errors},
                {"lines", r.lines}};
    if (r.fakeCheck) {
        out["fakeCheck"] = Json::parse(
            fakeCheckJson(*r.fakeCheck, r.device, r.verdict == engines::BenchVerdict::Silent)
                .dump());
    }
    out["program"] = kProgram;
    out["time"] = IsoUtc(r.endedAt);
    out["card"] = row.identity ? CardJson(*row.identity) : Json(nullptr);
    return out;
}

history::TestRecord BenchTestRecord(const BenchRow& row, const engines::BenchCardResult& r) {
    history::TestRecord t;
    if (row.identity) {
        t.serial = history::CardSerial(*row.identity);
        t.identityKey = history::CardIdentityKey(*row.identity);
        t.cardJson = JsonLine(CardJson(*row.identity));
        t.slot = row.identity->place;
    } else {
        t.cardJson = "null";
    }
    t.device = r.device;
    t.operation = engines::BenchTestName(r.test);
    t.startedAt = IsoUtc(r.startedAt);
    t.endedAt = IsoUtc(r.endedAt);
    t.verdict = engines::BenchVerdictName(r.verdict);
    t.figures = JsonLine(Json{{"seconds", r.seconds},
                              {"bytesMoved", r.bytesMoved},
                              {"advertisedBytes", r.advertisedBytes},
                              {"realBytes", r.realBytes ? Json(*r.realBytes) : Json(nullptr)},
                              {"errors", r.errors}});
    t.badSectors = r.badSectors;
    t.resultJson = JsonLine(BenchResultJson(row, r));
    t.programVersion = QUILVORN_VERSION;
    return t;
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
            if (row.result->seconds > 0) {
                rate = fixed(row.result->bytesMoved / row.result->seconds / 1e6, 1);
            }
        } else if (row.card) {
            const auto s = row.card->snapshot();
            now = s.activity;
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
