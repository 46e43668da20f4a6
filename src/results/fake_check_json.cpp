/*
 * Turns the report of a capacity check into one JSON object. Whether the check reached a judgement
 * decides which conclusions it carries: without one, the verdict, real size, kind and format
 * command are null, while the figures of the work done and the places restored are given all the
 * same.
 */
#include "results/fake_check_json.h"

#include "engines/fake/fake_texts.h"

namespace quilvorn::results {

namespace {

using engines::FakeCheckEnd;
using engines::FakeVerdict;

const char* outcomeName(FakeCheckEnd end) {
    switch (end) {
    case FakeCheckEnd::Finished:
        return "finished";
    case FakeCheckEnd::Stopped:
        return "stopped";
    case FakeCheckEnd::Failed:
        // Failed shares the return after the switch with any value outside the enum. Leaving out a
        // default lets the compiler warn when an enumerator is added.
        break;
    }
    return "failed";
}

template <class T> nlohmann::json orNull(const std::optional<T>& value) {
    return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

} // namespace

nlohmann::json fakeCheckJson(const engines::FakeCheckReport& report, const std::string& devicePath,
                             bool cardSilent) {
    // Made as an array from the start, so a report without evidence gives [] and not null.
    nlohmann::json evidence = nlohmann::json::array();
    for (const auto& item : report.evidence) {
        evidence.push_back({{"offset", item.offset}, {"text", engines::DescribeEvidence(item)}});
    }
    const bool hasVerdict = report.judged;
    // The report's verdict counts only once judged is set. Both the kind and the format command
    // hang on this flag.
    const bool fake = hasVerdict && report.verdict == FakeVerdict::Fake;
    std::optional<std::string> format;
    if (fake) {
        // The command is built from the real size found, not from the advertised one.
        format = engines::CapacityFormatCommand(devicePath, report.realBytes);
    }
    // A Damaged card keeps its verdict but gets null for realBytes; a check that was not judged
    // gets null for both. Plain nlohmann::json sorts its keys, so the order here does not show in
    // the output.
    nlohmann::json json = {
        {"verdict", hasVerdict ? nlohmann::json(engines::FakeVerdictName(report.verdict))
                               : nlohmann::json(nullptr)},
        {"advertisedBytes", report.advertisedBytes},
        {"realBytes", hasVerdict && report.verdict != FakeVerdict::Damaged
                          ? nlohmann::json(report.realBytes)
                          : nlohmann::json(nullptr)},
        {"outcome", outcomeName(report.end)},
        {"cardSilent", cardSilent},
        {"device", devicePath},
        {"kind",
         fake ? nlohmann::json(engines::FakeKindText(report.kind)) : nlohmann::json(nullptr)},
        {"periodBytes", orNull(report.periodBytes)},
        {"windowStartBytes", orNull(report.windowStartBytes)},
        {"firstLostBytes", orNull(report.firstLostBytes)},
        {"evidence", evidence},
        {"placesChecked", report.placesChecked},
        {"bytesWritten", report.bytesWritten},
        {"bytesRead", report.bytesRead},
        {"writeCache", report.writeCacheSeen},
        {"cacheFlushBytes", report.cacheFlushBytes},
        {"seconds", report.seconds},
        {"destructive", report.destructive},
        {"restoredPlaces", report.restoredPlaces},
        {"unrestoredPlaces", report.unrestoredPlaces},
        {"keptJournal", report.keptJournal.empty() ? nlohmann::json(nullptr)
                                                   : nlohmann::json(report.keptJournal.string())},
        {"error", report.error.empty() ? nlohmann::json(nullptr) : nlohmann::json(report.error)},
        {"formatCommand", orNull(format)},
    };
    return json;
}

} // namespace quilvorn::results
