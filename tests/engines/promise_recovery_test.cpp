// Sustained writing's idle pause and second burst on in-memory cards whose cache drains while
// idle: how much of the cache came back is found within 5 % of what the card drained, a card
// that does not drain shows none back, and a stop during the pause ends the run there.

#include "engines/promise/sustain_check.h"
#include "support/simulated_media.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <thread>

namespace quilvorn::engines {
namespace {

using testing::MemoryDevice;
using testing::SimCardConfig;

constexpr std::uint64_t kMiB = 1ull << 20;

struct DrainCase {
    const char* name;
    std::uint64_t drainRate; // bytes per second while idle
    double pauseSeconds;
};

class RecoveryTableTest : public ::testing::TestWithParam<DrainCase> {};

TEST_P(RecoveryTableTest, FindsTheCacheThatCameBack) {
    const DrainCase& c = GetParam();
    // 1.5 s fast, then 4 MiB/s: the pass's first second is all fast.
    constexpr std::uint64_t kCache = 24 * kMiB;
    SimCardConfig config;
    config.advertisedBytes = 32 * kMiB;
    config.writeBandwidthBytesPerSecond = 16 * kMiB;
    config.writeTiming = {kCache, 4 * kMiB, c.drainRate, 0, 0};
    MemoryDevice device(config);
    SustainParams params;
    params.device = &device;
    params.idlePauseSeconds = c.pauseSeconds;
    const SustainReport report = RunSustainCheck(params);
    ASSERT_EQ(report.end, PromiseEnd::Finished) << report.error;
    EXPECT_EQ(report.badSectors, 0u); // the burst rewrote the same stamps
    ASSERT_TRUE(report.burst);
    const SecondBurst& burst = *report.burst;
    EXPECT_GE(burst.idleSeconds, c.pauseSeconds);
    // It ends once the fall is behind, never past twice the cache.
    EXPECT_LE(burst.bytesWritten, *report.figures.cacheBytes * 2);
    // What the card drained while the run rested, at most the whole cache.
    const double truth =
        std::min(static_cast<double>(kCache), static_cast<double>(c.drainRate) * burst.idleSeconds);
    EXPECT_TRUE(burst.fell);
    EXPECT_NEAR(static_cast<double>(burst.recoveredBytes), truth, 0.05 * kCache)
        << "drained " << truth;
    if (truth > 0) {
        EXPECT_NEAR(static_cast<double>(burst.recoveredBytes), truth, 0.05 * truth);
    }
    const auto lines = DescribeSustain(report);
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
        return line.starts_with("After an idle pause of ");
    }));
}

INSTANTIATE_TEST_SUITE_P(Cards, RecoveryTableTest,
                         ::testing::Values(DrainCase{"half_back", 6 * kMiB, 2.0},
                                           DrainCase{"all_back", 24 * kMiB, 2.0},
                                           DrainCase{"none_back", 0, 1.0}),
                         [](const ::testing::TestParamInfo<DrainCase>& param) {
                             return param.param.name;
                         });

TEST(RecoveryTest, AStopDuringThePauseEndsTheRunThere) {
    // A cache that fills over more than a second, so the per-second rates see it however slow
    // the host is (a sanitizer build).
    SimCardConfig config;
    config.advertisedBytes = 32 * kMiB;
    config.writeBandwidthBytesPerSecond = 16 * kMiB;
    config.writeTiming = {24 * kMiB, 4 * kMiB, 0, 0, 0};
    MemoryDevice device(config);
    std::atomic<int> stop{0};
    std::atomic<bool> ended{false};
    std::atomic<bool> sawPause{false};
    PromiseProgress progress;
    SustainParams params;
    params.device = &device;
    params.stop = &stop;
    params.progress = &progress;
    params.idlePauseSeconds = 3600;
    std::thread stopper([&] {
        while (!progress.idle.load() && !ended.load()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        sawPause = progress.idle.load();
        stop = 1;
    });
    const SustainReport report = RunSustainCheck(params);
    ended = true;
    stopper.join();
    ASSERT_TRUE(sawPause) << "the run never rested";
    EXPECT_EQ(report.end, PromiseEnd::Stopped);
    EXPECT_FALSE(report.burst);
    EXPECT_FALSE(report.readBackDone);
    EXPECT_FALSE(progress.idle.load());
}

TEST(RecoveryTest, NoCacheMeansNoSecondBurstAndSaysSo) {
    SimCardConfig config;
    config.advertisedBytes = 8 * kMiB;
    config.writeBandwidthBytesPerSecond = 16 * kMiB;
    MemoryDevice device(config);
    SustainParams params;
    params.device = &device;
    params.idlePauseSeconds = 1;
    const SustainReport report = RunSustainCheck(params);
    ASSERT_EQ(report.end, PromiseEnd::Finished) << report.error;
    EXPECT_FALSE(report.burst);
    const auto lines = DescribeSustain(report);
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "No idle pause: the pass showed no fast cache to recover"),
              lines.end());
}

} // namespace
} // namespace quilvorn::engines
