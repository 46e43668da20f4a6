/*
 * Builds the JSON object for one finished bench test from its result, the card's identity and the
 * program's name. Figures that were not measured, and a card that could not be identified, become
 * null.
 */
#include "results/bench_result_json.h"

#include "results/card_json.h"
#include "results/fake_check_json.h"
#include "results/time_text.h"

namespace quilvorn::results {

using Json = nlohmann::ordered_json;

Json BenchResultJson(const std::optional<storage::CardIdentity>& identity,
                     const engines::BenchCardResult& r, const std::string& program) {
    // The rate is in millions of bytes: 50000000 bytes in 2 seconds give 25, and a time of 0 gives
    // null instead of a division by zero.
    Json out = {{"event", "ended"},
                {"device", r.device},
                {"slot", identity ? Json(identity->place) : Json(nullptr)},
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
        // fakeCheckJson returns plain nlohmann::json, another type than the ordered one here, so
        // it passes through text. Its keys arrive sorted by name.
        out["fakeCheck"] = Json::parse(
            fakeCheckJson(*r.fakeCheck, r.device, r.verdict == engines::BenchVerdict::Silent)
                .dump());
    }
    out["program"] = program;
    out["time"] = IsoUtc(r.endedAt);
    out["card"] = identity ? CardJson(*identity) : Json(nullptr);
    return out;
}

} // namespace quilvorn::results
