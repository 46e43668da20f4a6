// The speed engine on the simulated card: a real block device through the kernel and FUSE.
// Its failure table is in speed_fault_test.cpp; the rates it measures on a paced card are
// compared with the pace by bench/speed_card_rates.sh, not here (timing belongs to benches).

#include "engines/speed/speed_engine.h"
#include "speed_test_media.h"

#include <algorithm>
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

// A card that holds every request for its bandwidth's worth of time: the test runs to its end
// and every rate it reports was measured.
TEST(SpeedSimulatedCardTest, ThrottledCardGivesEveryRate) {
    g_bStopSpeed = 0;
    std::string why;
    SimCardConfig config;
    config.advertisedBytes = 4 * kMiB;
    config.bandwidthBytesPerSecond = 32'000'000;
    auto card = SimulatedCard::create(config, &why);
    QUILVORN_SKIP_UNLESS(card, why);
    engines::PacketResults results{};
    RecordingSpeedSink sink;
    auto params = directParams(card->devicePath(), 4, results, sink);

    ASSERT_EQ(engines::SpeedTestThread(params), 0u);

    EXPECT_TRUE(std::all_of(results.begin(), results.end(), [](double r) { return r > 0; }));
    ASSERT_EQ(params.rangeRead.size(), 4u);
    for (std::size_t p = 0; p < 4; ++p) {
        EXPECT_GT(params.rangeRead[p], 0.0) << p;
        EXPECT_GT(params.rangeWrite[p], 0.0) << p;
    }
}

} // namespace
} // namespace quilvorn::testing
