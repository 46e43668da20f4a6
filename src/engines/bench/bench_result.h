#pragma once

// What a bench runs on each card and what it found there.

#include "engines/fake/fake_check.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quilvorn::engines {

// The tests a bench runs. The class check joins them here.
enum class BenchTest { FakeCheck, Diagnose };

// "fakecheck", "diagnose"; nothing for another name.
std::optional<BenchTest> BenchTestNamed(std::string_view name);
const char* BenchTestName(BenchTest test);
// "capacity check", "full diagnose with the stamped pattern".
const char* BenchTestTitle(BenchTest test);
// Whether the test erases the card (the one question names it).
bool BenchTestErases(BenchTest test, bool keepsData);
// The one question before a bench writes to its cards, naming each of them ("/dev/sdb",
// or with its model and size). watching: the cards to come into these slots.
std::string BenchQuestion(BenchTest test, bool keepsData, bool watching,
                          const std::vector<std::string>& cards);

// How a card's row ended.
enum class BenchVerdict {
    Passed,     // the test ran to its end and found nothing wrong
    Fake,       // smaller than it says
    Bad,        // bad sectors, or reads failing before its end
    NotStarted, // a start check refused it; nothing was written
    Failed,     // the test could not be judged (an error it cannot tell from the card)
    Removed,    // the card went away
    Silent,     // the card stopped answering
    Stopped,    // stopped by the user
};

// "passed", "fake", "bad", "not-started", "failed", "removed", "silent", "stopped": the word
// the JSON and the history use.
const char* BenchVerdictName(BenchVerdict verdict);
// The verdict in plain words for a row: "Passed", "Fake: holds 7.8 GB of 64 GB", ...
std::string BenchVerdictText(BenchVerdict verdict);

enum class BenchLineKind { Info, Warning, Error };

struct BenchCardResult {
    std::size_t index = 0;
    std::string device;
    std::string slot;
    BenchTest test = BenchTest::FakeCheck;
    BenchVerdict verdict = BenchVerdict::Failed;
    std::string summary; // one line: the verdict and what it rests on
    std::chrono::system_clock::time_point startedAt;
    std::chrono::system_clock::time_point endedAt;
    double seconds = 0; // of the test itself, after the start checks
    std::uint64_t bytesMoved = 0;
    std::uint64_t advertisedBytes = 0;
    std::optional<std::uint64_t> realBytes; // fake: what the card holds
    std::uint64_t badSectors = 0;
    std::uint64_t errors = 0;                 // diagnose: error events
    std::vector<std::string> lines;           // the card's log, in order
    std::optional<FakeCheckReport> fakeCheck; // the capacity check's whole report
};

} // namespace quilvorn::engines
