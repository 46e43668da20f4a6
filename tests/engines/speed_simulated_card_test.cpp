// The speed engine on the simulated card: a real block device whose faults and pace are known,
// for the failure table and the measured rates.

#include "engines/speed/range_statistics.h"
#include "engines/speed/speed_engine.h"
#include "speed_test_media.h"

#include <algorithm>
#include <cerrno>
#include <gtest/gtest.h>

namespace quilvorn::testing {
namespace {

using engines::g_bStopSpeed;

TEST(SpeedSimulatedCardTest, DirectModeLeavesEveryByteOfTheCardAsItWas) {
    g_bStopSpeed = 0;
    std::string why;
    SimCardConfig config;
    config.advertisedBytes = 12 * kMiB;
    auto card = SimulatedCard::create(config, &why);
    QUILVORN_SKIP_UNLESS(card, why);
    ASSERT_TRUE(fillRandom(card->devicePath(), 12 * kMiB));
    const auto before = contentHash(card->cardFile());
    engines::PacketResults results{};
    RecordingSpeedSink sink;
    auto params = directParams(card->devicePath(), 12, results, sink);

    EXPECT_EQ(engines::SpeedTestThread(params), 0u);

    EXPECT_EQ(contentHash(card->cardFile()), before);
    EXPECT_EQ(sink.progressCount(engines::kSpeedProgressRange), 12u);
}

// The failure table: where the card fails decides what is measured, what is skipped and the
// code the receiver gets.
struct FaultCase {
    const char* name;
    std::vector<ByteRange> readErrors;
    std::vector<ByteRange> writeErrors;
    std::vector<bool> packetMeasured; // packet results 0..19 above 0
    bool rangeTestRan;
    std::size_t positionsDone;  // range progress messages
    bool failedPositionHasRead; // the failing position's read rate (a write-back that failed)
};

// Cases print as their name, so test names carry no raw bytes.
void PrintTo(const FaultCase& c, std::ostream* os) {
    *os << c.name;
}

std::vector<bool> measuredUpTo(std::size_t count) {
    std::vector<bool> measured(20, false);
    std::fill_n(measured.begin(), count, true);
    return measured;
}

class SpeedFaultTest : public ::testing::TestWithParam<FaultCase> {};

TEST_P(SpeedFaultTest, FailureEndsTheTestWithTheErrno) {
    const auto& c = GetParam();
    g_bStopSpeed = 0;
    std::string why;
    SimCardConfig config;
    config.advertisedBytes = 8 * kMiB;
    config.readErrors = c.readErrors;
    config.writeErrors = c.writeErrors;
    auto card = SimulatedCard::create(config, &why);
    QUILVORN_SKIP_UNLESS(card, why);
    engines::PacketResults results{};
    RecordingSpeedSink sink;
    auto params = directParams(card->devicePath(), 8, results, sink);
    params.rangeRead = {9.0};
    params.rangeWrite = {9.0};

    EXPECT_EQ(engines::SpeedTestThread(params), static_cast<std::uint32_t>(EIO));

    std::vector<bool> measured;
    for (const double r : results) {
        measured.push_back(r > 0);
    }
    EXPECT_EQ(measured, c.packetMeasured);
    EXPECT_EQ(sink.progressCount(engines::kSpeedProgressRange), c.positionsDone);
    EXPECT_EQ(sink.doneCount(), 1u);
    if (!c.rangeTestRan) {
        EXPECT_EQ(params.rangeRead, std::vector<double>{9.0});
        return;
    }
    ASSERT_EQ(params.rangeRead.size(), 8u);
    for (std::size_t p = 0; p < 8; ++p) {
        EXPECT_EQ(params.rangeRead[p] > 0,
                  p < c.positionsDone || (p == c.positionsDone && c.failedPositionHasRead))
            << p;
        EXPECT_EQ(params.rangeWrite[p] > 0, p < c.positionsDone) << p;
    }
}

INSTANTIATE_TEST_SUITE_P(
    FailureTable, SpeedFaultTest,
    ::testing::Values(
        // The 2M read pass is the first to reach 1 MiB + 4 KiB.
        FaultCase{"ReadPassFailsAtSize2M",
                  {{kMiB + 4096, kMiB + 4608}},
                  {},
                  measuredUpTo(16),
                  false,
                  0,
                  false},
        // Every write pass starts at offset 0: the first one fails, its read stands.
        FaultCase{"WritePassFailsAtSize8k", {}, {{4096, 4608}}, measuredUpTo(1), false, 0, false},
        FaultCase{"RangeReadFailsAtPosition5",
                  {{5 * kMiB + 512, 5 * kMiB + 1024}},
                  {},
                  measuredUpTo(20),
                  true,
                  5,
                  false},
        FaultCase{"RangeWriteFailsAtPosition6",
                  {},
                  {{6 * kMiB, 6 * kMiB + 512}},
                  measuredUpTo(20),
                  true,
                  6,
                  true}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

// A card paced to a known bandwidth: the range test measures that bandwidth, in MiB/s.
TEST(SpeedSimulatedCardTest, RatesOfAThrottledCardMatchItsBandwidth) {
    g_bStopSpeed = 0;
    constexpr double kBytesPerSecond = 8e6;
    std::string why;
    SimCardConfig config;
    config.advertisedBytes = 4 * kMiB;
    config.bandwidthBytesPerSecond = static_cast<std::uint64_t>(kBytesPerSecond);
    auto card = SimulatedCard::create(config, &why);
    QUILVORN_SKIP_UNLESS(card, why);
    engines::PacketResults results{};
    RecordingSpeedSink sink;
    auto params = directParams(card->devicePath(), 4, results, sink);

    ASSERT_EQ(engines::SpeedTestThread(params), 0u);

    // What the report calls "Avg. Speed" is the bandwidth; single positions, timed over one
    // transfer each, may stray further with the scheduler.
    const double mibPerSecond = kBytesPerSecond / 1048576.0;
    const auto stats =
        engines::ComputeRangeStatistics(params.rangeRead, params.rangeWrite, params.rangeCount);
    EXPECT_NEAR(stats.avgRead, mibPerSecond, 0.05 * mibPerSecond);
    EXPECT_NEAR(stats.avgWrite, mibPerSecond, 0.05 * mibPerSecond);
    EXPECT_GT(stats.minRead, 0.9 * mibPerSecond);
    EXPECT_GT(stats.minWrite, 0.9 * mibPerSecond);
    EXPECT_LT(stats.maxRead, 1.1 * mibPerSecond);
    EXPECT_LT(stats.maxWrite, 1.1 * mibPerSecond);

    // Packets count 1,000,000 bytes to the MB, the range 1,048,576: the packets of 1 MiB and
    // more, timed on the same medium, come out 1.048576 times the range rates.
    double packetSum = 0.0;
    for (std::size_t i = 14; i < 20; ++i) {
        packetSum += results[i];
    }
    const double rangeAverage = (stats.avgRead + stats.avgWrite) / 2;
    EXPECT_NEAR(packetSum / 6 / rangeAverage, 1.048576, 0.02);
}

} // namespace
} // namespace quilvorn::testing
