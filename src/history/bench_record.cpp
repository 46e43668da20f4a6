/*
 * Flattens a finished bench result and the card's identity into one history row: plain text for
 * the columns that are searched, JSON text for the card, the figures and the whole result.
 */
#include "bench_record.h"

#include "card_key.h"
#include "quilvorn_version.h"
#include "results/bench_result_json.h"
#include "results/card_json.h"

namespace quilvorn::history {

using Json = nlohmann::ordered_json;
using results::JsonLine;

TestRecord BenchTestRecord(const std::optional<storage::CardIdentity>& identity,
                           const engines::BenchCardResult& r, const std::string& program) {
    TestRecord t;
    // Without an identity, serial and key are not set, and the card is stored as the JSON literal
    // null so that the column still holds valid JSON.
    if (identity) {
        t.serial = CardSerial(*identity);
        t.identityKey = CardIdentityKey(*identity);
        t.cardJson = JsonLine(results::CardJson(*identity));
    } else {
        t.cardJson = "null";
    }
    // The slot as the bench named it (a name given to it, and its place), else its place.
    t.slot = !r.slot.empty() ? r.slot : identity ? identity->place : std::string();
    t.device = r.device;
    t.operation = engines::BenchTestName(r.test);
    t.startedAt = results::IsoUtc(r.startedAt);
    t.endedAt = results::IsoUtc(r.endedAt);
    t.verdict = engines::BenchVerdictName(r.verdict);
    // The ordered JSON type keeps the keys in the order written here. An unknown real size becomes
    // null, which keeps it apart from a measured 0.
    t.figures = JsonLine(Json{{"seconds", r.seconds},
                              {"bytesMoved", r.bytesMoved},
                              {"advertisedBytes", r.advertisedBytes},
                              {"realBytes", r.realBytes ? Json(*r.realBytes) : Json(nullptr)},
                              {"errors", r.errors}});
    t.badSectors = r.badSectors;
    t.resultJson = JsonLine(results::BenchResultJson(identity, r, program));
    t.programVersion = QUILVORN_VERSION;
    return t;
}

} // namespace quilvorn::history
