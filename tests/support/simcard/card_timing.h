#pragma once

// How long the simulated card takes for each request, on a timeline of its own: a request
// starts when the card is free (or when it arrives, if later) and the card is busy until its
// time is up, so that rates hold to the clock over any number of requests instead of drifting
// by what each sleep oversleeps. A request that arrives less than kCarryOverGap after the card
// became free starts when it became free: what the host and this program's own wake-ups take
// between two requests of a stream is not counted against the card, so a stream runs at the
// card's rate (the host's own gaps would differ from one test machine to the next).
//
// Writes may go through a fast cache, as many cards and sticks write into SLC or RAM first:
// while the cache has room, writes go at the pace's write rate; the bytes that do not fit go at
// the rate after the cache. Idle time (the card free with no request) drains the cache at the
// drain rate. Every stallEveryBytes written, the write that crosses the mark takes stallMs
// longer, as a card that cleans up in one long busy.

#include "card_model.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace quilvorn::testing {

// What a card adds to its pace when writing.
struct CardWriteTiming {
    std::uint64_t fastCacheBytes = 0;           // 0: no fast cache
    std::uint64_t afterCacheBytesPerSecond = 0; // past a full cache (0: unlimited)
    std::uint64_t drainBytesPerSecond = 0;      // idle cache emptying (0: never)
    std::uint32_t stallMs = 0;
    std::uint64_t stallEveryBytes = 0; // 0: no stalls
};

// Why a timing cannot be served, or empty.
std::string TimingProblem(const CardWriteTiming& timing);

class CardTiming {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::microseconds kCarryOverGap{10000};

    CardTiming(const CardPace& pace, const CardWriteTiming& writes)
        : m_pace(pace), m_shape(writes) {}

    // When a request of size bytes that arrives at `now` is done; the caller answers then (it
    // may be now or already past, after a short gap).
    Clock::time_point finish(Clock::time_point now, std::size_t size, bool write);

    // Bytes in the fast cache now (at the last request's end).
    std::uint64_t cacheFill() const { return static_cast<std::uint64_t>(m_cacheFill); }

private:
    double writeSeconds(std::size_t size);

    CardPace m_pace;
    CardWriteTiming m_shape;
    Clock::time_point m_busyUntil{};
    bool m_started = false;
    double m_cacheFill = 0;                // bytes
    std::uint64_t m_writtenSinceStall = 0; // bytes since the last stall
};

} // namespace quilvorn::testing
