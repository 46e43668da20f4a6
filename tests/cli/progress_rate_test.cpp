#include "cli/progress_rate.h"

#include <gtest/gtest.h>

namespace quilvorn::testing {
namespace {

using cli::ProgressRate;
using std::chrono::milliseconds;
using std::chrono::seconds;
constexpr std::uint64_t kMB = 1024 * 1024;

TEST(ProgressRate, NothingKnownBeforeTheRunMoves) {
    ProgressRate rate;
    EXPECT_EQ(rate.text(), "-- MB/s, -- left");
    rate.update(ProgressRate::Clock::time_point{}, 0, 0);
    EXPECT_EQ(rate.text(), "-- MB/s, -- left");
}

// The rate is that of the last seconds; the time left follows the share done since the start.
TEST(ProgressRate, RateOfTheLastSecondsAndTimeLeftFromTheShareDone) {
    const ProgressRate::Clock::time_point t0{};
    ProgressRate rate;
    rate.update(t0, 0, 0);
    rate.update(t0 + seconds(1), 10 * kMB, 0.10);
    EXPECT_DOUBLE_EQ(*rate.mbPerSecond(), 10.0);
    EXPECT_EQ(rate.timeLeft(), seconds(9));
    // Slower now: 2 MB/s over the last seconds, whatever came before.
    for (int s = 2; s <= 10; ++s) {
        rate.update(t0 + seconds(s), (10 + 2 * (s - 1)) * kMB, 0.25);
    }
    EXPECT_NEAR(*rate.mbPerSecond(), 2.0, 1e-9);
    EXPECT_EQ(rate.timeLeft(), seconds(30));
    EXPECT_EQ(rate.text(), "2.00 MB/s, 0:30 left");
    rate.update(t0 + seconds(11), 0, 1.0);
    EXPECT_EQ(rate.timeLeft(), seconds(0));
}

// A new pass starts again at sector 0: the rate starts afresh instead of going negative.
TEST(ProgressRate, NewPassStartsTheRateAfresh) {
    const ProgressRate::Clock::time_point t0{};
    ProgressRate rate;
    rate.update(t0, 90 * kMB, 0.45);
    rate.update(t0 + milliseconds(500), 100 * kMB, 0.5);
    rate.update(t0 + seconds(1), kMB / 2, 0.5);
    EXPECT_FALSE(rate.mbPerSecond().has_value());
    rate.update(t0 + seconds(2), 4 * kMB + kMB / 2, 0.6);
    EXPECT_DOUBLE_EQ(*rate.mbPerSecond(), 4.0);
}

TEST(ProgressRate, DurationsAsATerminalShowsThem) {
    struct Case {
        std::int64_t seconds;
        const char* text;
    };
    for (const Case& c : {Case{0, "0:00"}, Case{5, "0:05"}, Case{754, "12:34"},
                          Case{3723, "1:02:03"}, Case{-3, "0:00"}}) {
        EXPECT_EQ(cli::FormatDuration(seconds(c.seconds)), c.text) << c.seconds;
    }
}

} // namespace
} // namespace quilvorn::testing
