/*
 * Turns the bench's tests and verdicts into words, and builds the question put before a bench
 * writes. The three test lookups walk one constant table, while the verdicts go through switches.
 * BenchQuestion takes the title from the table and lets BenchTestErases choose its warning.
 * Nothing here keeps state between calls.
 */
#include "engines/bench/bench_result.h"

namespace quilvorn::engines {

namespace {

struct TestName {
    BenchTest test;
    const char* name;
    const char* title;
};

// One row serves all three lookups; a test without a row cannot be found by name, and its name and
// title come back empty.
constexpr TestName kTests[] = {
    {BenchTest::FakeCheck, "fakecheck", "capacity check"},
    {BenchTest::Diagnose, "diagnose", "full diagnose with the stamped pattern"},
};

} // namespace

// The match is exact, case included: "Diagnose" finds no row.
std::optional<BenchTest> BenchTestNamed(std::string_view name) {
    for (const auto& t : kTests) {
        if (name == t.name) {
            return t.test;
        }
    }
    return std::nullopt;
}

const char* BenchTestName(BenchTest test) {
    for (const auto& t : kTests) {
        if (t.test == test) {
            return t.name;
        }
    }
    return "";
}

const char* BenchTestTitle(BenchTest test) {
    for (const auto& t : kTests) {
        if (t.test == test) {
            return t.title;
        }
    }
    return "";
}

// keepsData matters to the capacity check alone; a diagnose counts as erasing even with it set.
bool BenchTestErases(BenchTest test, bool keepsData) {
    return test == BenchTest::Diagnose || !keepsData;
}

std::string BenchQuestion(BenchTest test, bool keepsData, bool watching,
                          const std::vector<std::string>& cards) {
    std::string text = "The bench runs the " + std::string(BenchTestTitle(test)) + " on ";
    if (watching) {
        text += "every card put into ";
    }
    // The separator goes before each card but the first: two cards give "/dev/sdb, /dev/sdc".
    for (std::size_t i = 0; i < cards.size(); ++i) {
        text += (i == 0 ? "" : ", ") + cards[i];
    }
    text += BenchTestErases(test, keepsData)
                ? ": all data on them will be lost"
                : ": it writes test data over parts of them and puts it back at its end";
    return text + ". Go on?";
}

const char* BenchVerdictName(BenchVerdict verdict) {
    switch (verdict) {
    case BenchVerdict::Passed:
        return "passed";
    case BenchVerdict::Fake:
        return "fake";
    case BenchVerdict::Bad:
        return "bad";
    case BenchVerdict::NotStarted:
        return "not-started";
    case BenchVerdict::Failed:
        return "failed";
    case BenchVerdict::Removed:
        return "removed";
    case BenchVerdict::Silent:
        return "silent";
    case BenchVerdict::Stopped:
        return "stopped";
    }
    // Reached only by a value outside the enum, which so never reads as a pass.
    return "failed";
}

std::string BenchVerdictText(BenchVerdict verdict) {
    switch (verdict) {
    case BenchVerdict::Passed:
        return "Passed";
    case BenchVerdict::Fake:
        return "Fake capacity";
    case BenchVerdict::Bad:
        return "Bad sectors";
    case BenchVerdict::NotStarted:
        return "Not started";
    case BenchVerdict::Failed:
        return "Failed";
    case BenchVerdict::Removed:
        return "Card removed";
    case BenchVerdict::Silent:
        return "Not answering";
    case BenchVerdict::Stopped:
        return "Stopped";
    }
    return "Failed";
}

} // namespace quilvorn::engines
