#pragma once

// Sustained writing: one destructive pass of stamped sectors (engines/diag/stamp_verify.h)
// from the start of the card over the chosen amount, logging the rate second by second against
// bytes written, then a read pass that proves every sector written holds its own data (so the
// same run catches a fake card and names the sharing). Figures: the fast cache's size, the rate
// after it, the worst 1 s and 10 s, the longest single write, and whether the fall follows
// bytes or time.
//
//   PromiseProgress progress; std::atomic<int> stop{0};
//   SustainParams params; params.device = &device; params.stop = &stop; ...
//   std::thread worker([&] { report = RunSustainCheck(params); });

#include "engines/diag/stamp_verify.h"
#include "engines/promise/promise_run.h"
#include "engines/promise/rate_log.h"
#include "storage/block_device.h"

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quilvorn::engines {

// A single write busy longer than this breaks what the speed classes promise.
inline constexpr double kLongestAllowedBusySeconds = 0.25;

struct SustainParams {
    storage::BlockDevice* device = nullptr; // open for reading and writing
    std::uint64_t bytes = 0;                // 0: the whole card; else at most the card
    std::size_t transferBytes = 1u << 20;   // one write, as a recorder writes
    std::uint64_t run = 0;                  // the stamps' run; 0: one of the clock's
    // After the pass, rest this long and write again from the start (the same stamps) to see
    // how much of the fast cache came back; 0: no pause, no second burst.
    double idlePauseSeconds = 0;
    const std::atomic<int>* stop = nullptr;
    PromiseProgress* progress = nullptr; // optional
    RateSampleSink* samples = nullptr;   // optional
};

// The second burst after the idle pause: it writes again from the start until the rate has
// been down for two samples, at most twice the cache the pass found (and what the pass wrote).
struct SecondBurst {
    double idleSeconds = 0; // the pause as it was
    std::uint64_t bytesWritten = 0;
    std::vector<RateSample> samples;
    std::uint64_t recoveredBytes = 0; // written fast again before the fall
    bool fell = true; // false: the whole burst went fast; the cache came back at least as much
    [[nodiscard]] double recoveryRate() const { // MB/s of cache emptied while idle
        return idleSeconds > 0 ? recoveredBytes / idleSeconds / 1e6 : 0;
    }
};

// Findings of the read pass beyond this many are counted, not kept.
inline constexpr std::size_t kMostKeptFindings = 100;

struct SustainReport {
    PromiseEnd end = PromiseEnd::Failed;
    std::string error;

    std::uint64_t passBytes = 0; // what the pass is to write: the card, or the amount asked
    std::uint64_t bytesWritten = 0;
    double writeSeconds = 0;
    std::vector<RateSample> samples;
    RateFigures figures;
    double longestWriteSeconds = 0;
    std::uint64_t longestWriteAt = 0; // bytes written before it
    bool longStall = false;           // the longest write went past kLongestAllowedBusySeconds
    // Asked for (idlePauseSeconds) and made: the pass found a cache and ran to its end.
    std::optional<SecondBurst> burst;
    double idlePauseAsked = 0; // params.idlePauseSeconds

    bool readBackDone = false; // every written sector was read back and judged
    StampSummary stamps;
    std::vector<std::string> findings; // the first kMostKeptFindings, in words
    std::uint64_t moreFindings = 0;
    std::uint64_t badSectors = 0; // written sectors that did not hold their own data
};

SustainReport RunSustainCheck(const SustainParams& params);

// The figures as lines for people: "Fast cache: about 1.0 GB at 40.0 MB/s", ...
std::vector<std::string> DescribeSustain(const SustainReport& report);

} // namespace quilvorn::engines
