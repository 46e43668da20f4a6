#pragma once

// The rate of a long write pass, second by second against bytes written, and what it tells:
// a fast cache and its size, the rate after it, the worst windows and how the rate fell.
// Only per-second samples are kept (a 64 GiB pass at 10 MB/s makes about 6400), never one
// record per transfer.

#include "engines/promise/promise_run.h"

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace quilvorn::engines {

class RateLog {
public:
    explicit RateLog(double sampleSeconds = 1.0) : m_sampleSeconds(sampleSeconds) {}

    // A write of `bytes` that ended `endSeconds` after the pass began and took `seconds`.
    // Returns the sample it closed, if any: a sample ends with the first write that ends a
    // whole sampleSeconds after the sample began.
    std::optional<RateSample> add(std::uint64_t bytes, double endSeconds, double seconds);
    // Closes the sample under way at the end of the pass, if it holds any bytes.
    std::optional<RateSample> finish();

    [[nodiscard]] const std::vector<RateSample>& samples() const { return m_samples; }
    [[nodiscard]] std::uint64_t bytes() const { return m_bytes; }
    [[nodiscard]] double longestWriteSeconds() const { return m_longest; }
    [[nodiscard]] std::uint64_t longestWriteAt() const {
        return m_longestAt;
    } // bytes written before it

private:
    double m_sampleSeconds;
    std::vector<RateSample> m_samples;
    RateSample m_open;
    std::uint64_t m_bytes = 0;
    double m_longest = 0;
    std::uint64_t m_longestAt = 0;
};

// How the rate fell after the fast start.
enum class RateFall {
    None,  // no fall: the pass wrote at one rate
    Bytes, // one step down to a rate that then holds: a cache that was full
    Time,  // a slide that goes on as the pass goes on: heat or the card's own housekeeping
};

// "bytes", "time"; nullptr for None.
const char* RateFallName(RateFall fall);

struct RateFigures {
    double fastRate = 0;                      // MB/s at the start
    std::optional<std::uint64_t> cacheBytes;  // written fast before the fall; none: no fall
    double afterCacheRate = 0;                // MB/s after the fall (the pass's rate if none)
    double worstSecondRate = 0;               // MB/s: the slowest sample
    std::uint64_t worstSecondAt = 0;          // bytes written before it
    std::optional<double> worstTenSecondRate; // MB/s over the slowest 10 s; none: a shorter pass
    RateFall fall = RateFall::None;
};

// A fall is a rate at least this much below the fast start.
inline constexpr double kFallRatio = 1.25;

RateFigures AnalyseRates(std::span<const RateSample> samples);

// The bytes written at the fast rate before the rate first falls to the slow one (below their
// middle), the sample that holds the fall split by the two rates; all the bytes when it never
// falls (fell: false).
struct FastStretch {
    std::uint64_t bytes = 0;
    bool fell = false;
};
FastStretch FastBytes(std::span<const RateSample> samples, double fastRate, double slowRate);

} // namespace quilvorn::engines
