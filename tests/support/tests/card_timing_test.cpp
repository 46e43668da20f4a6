// The simulated card's timeline: rates that hold over many requests, a fast cache that fills
// and drains, and long stalls, on a clock the test moves.

#include "storage/units.h"
#include "support/simcard/card_timing.h"

#include <cctype>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace quilvorn::testing {
namespace {

using Clock = CardTiming::Clock;
using std::chrono::duration;

using storage::kMiB;

double secondsBetween(Clock::time_point from, Clock::time_point to) {
    return duration<double>(to - from).count();
}

struct Step {
    double idleBefore; // seconds the host waits after the previous request ended
    std::size_t bytes;
    double seconds; // what the request takes
};

struct TimingCase {
    const char* name;
    CardPace pace;
    CardWriteTiming writes;
    std::vector<Step> steps;
};

class CardTimingTest : public ::testing::TestWithParam<TimingCase> {};

TEST_P(CardTimingTest, EachWriteTakesItsShare) {
    const TimingCase& c = GetParam();
    CardTiming timing(c.pace, c.writes);
    Clock::time_point now{};
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
        const Step& step = c.steps[i];
        now += std::chrono::duration_cast<Clock::duration>(duration<double>(step.idleBefore));
        const Clock::time_point done = timing.finish(now, step.bytes, true);
        EXPECT_NEAR(secondsBetween(now, done), step.seconds, 1e-6) << c.name << " step " << i;
        now = done;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cards, CardTimingTest,
    ::testing::Values(
        TimingCase{"plain rate", {0, 0, 2 * kMiB}, {}, {{0, kMiB, 0.5}, {0, 4 * kMiB, 2.0}}},
        TimingCase{"delay per request", {1000, 0, kMiB}, {}, {{0, kMiB, 1.001}}},
        // 3 MiB of cache at 4 MiB/s, then 1 MiB/s; the second write straddles the edge.
        TimingCase{"cache fills",
                   {0, 0, 4 * kMiB},
                   {3 * kMiB, kMiB, 0, 0, 0},
                   {{0, 2 * kMiB, 0.5}, {0, 2 * kMiB, 0.25 + 1.0}, {0, kMiB, 1.0}}},
        // Idle for 1 s at 2 MiB/s drains two of the three MiB.
        TimingCase{"cache drains when idle",
                   {0, 0, 4 * kMiB},
                   {3 * kMiB, kMiB, 2 * kMiB, 0, 0},
                   {{0, 3 * kMiB, 0.75}, {1.0, 3 * kMiB, 0.5 + 1.0}}},
        TimingCase{"no drain rate keeps it full",
                   {0, 0, 4 * kMiB},
                   {kMiB, kMiB, 0, 0, 0},
                   {{0, kMiB, 0.25}, {10.0, kMiB, 1.0}}},
        // A 300 ms stall in the write that crosses every 3 MiB.
        TimingCase{"stalls",
                   {0, 0, 4 * kMiB},
                   {0, 0, 0, 300, 3 * kMiB},
                   {{0, 2 * kMiB, 0.5}, {0, 2 * kMiB, 0.8}, {0, 2 * kMiB, 0.8}}}),
    [](const ::testing::TestParamInfo<TimingCase>& param) {
        std::string name = param.param.name;
        for (char& ch : name) {
            ch = std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
        }
        return name;
    });

TEST(CardTimelineTest, RequestsArrivingEarlyWaitForTheCardSoTheRateHoldsOverTime) {
    // Each request arrives 1 ms after it was sent, yet the card counts from when it was free:
    // 100 requests of 10 KiB at 1 MiB/s end 1000/1024 s after the first began, not later.
    CardTiming timing({0, 0, kMiB}, {});
    const Clock::time_point begin{};
    Clock::time_point done = begin;
    for (int i = 0; i < 100; ++i) {
        done = timing.finish(begin + std::chrono::microseconds(10 * i), 10 * 1024, true);
    }
    EXPECT_NEAR(secondsBetween(begin, done), 1000.0 / 1024.0, 1e-6);
}

TEST(CardTimelineTest, ShortGapsAreCarriedOverAndLongOnesAreIdle) {
    // 1 ms late each time: the stream still runs at the card's rate. 50 ms late: idle.
    CardTiming timing({0, 0, kMiB}, {4 * kMiB, kMiB / 4, kMiB, 0, 0});
    const Clock::time_point begin{};
    Clock::time_point done = timing.finish(begin, kMiB / 4, true);
    for (int i = 0; i < 3; ++i) {
        done = timing.finish(done + std::chrono::milliseconds(1), kMiB / 4, true);
    }
    EXPECT_NEAR(secondsBetween(begin, done), 1.0, 1e-6);
    EXPECT_EQ(timing.cacheFill(), kMiB);
    const Clock::time_point later = done + std::chrono::milliseconds(50);
    EXPECT_NEAR(secondsBetween(later, timing.finish(later, kMiB / 4, true)), 0.25, 1e-6);
    // The 50 ms drained 50 KiB, about.
    EXPECT_NEAR(static_cast<double>(timing.cacheFill()), kMiB * 1.25 - kMiB / 20.0, 1024);
}

TEST(CardTimelineTest, ReadsGoAtTheReadRateAndLeaveTheCacheAlone) {
    CardTiming timing({0, 8 * kMiB, kMiB}, {kMiB, kMiB / 2, 0, 0, 0});
    const Clock::time_point begin{};
    EXPECT_NEAR(secondsBetween(begin, timing.finish(begin, 4 * kMiB, false)), 0.5, 1e-6);
    EXPECT_EQ(timing.cacheFill(), 0u);
}

TEST(CardTimelineTest, HalfGivenTimingsAreRefused) {
    EXPECT_FALSE(TimingProblem({0, 0, 0, 100, 0}).empty());
    EXPECT_FALSE(TimingProblem({0, kMiB, 0, 0, 0}).empty());
    EXPECT_TRUE(TimingProblem({kMiB, kMiB, 0, 100, kMiB}).empty());
}

} // namespace
} // namespace quilvorn::testing
