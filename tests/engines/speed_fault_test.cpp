// The speed engine's failure table, run on the in-memory device and on the simulated card:
// where the medium fails decides what is measured, what is skipped and the code the receiver
// gets, and a failing medium is left as it was.

#include "engines/speed/speed_engine.h"
#include "speed_test_media.h"

#include <algorithm>
#include <cerrno>
#include <functional>
#include <gtest/gtest.h>
#include <optional>
#include <tuple>

namespace quilvorn::testing {
namespace {

using engines::g_bStopSpeed;

enum class FaultMedium { Memory, SimulatedCard };

struct FaultCase {
    const char* name;
    std::vector<ByteRange> readErrors;
    std::vector<ByteRange> writeErrors;
    std::vector<bool> packetMeasured; // packet results 0..19 above 0
    bool rangeTestRan;
    std::size_t positionsDone;  // range progress messages
    bool failedPositionHasRead; // the failing position's read rate (a write-back that failed)
    const char* place;          // where the failure message says the test was
};

// Cases print as their name, so test names carry no raw bytes.
void PrintTo(const FaultCase& c, std::ostream* os) {
    *os << c.name;
}

void PrintTo(FaultMedium kind, std::ostream* os) {
    *os << (kind == FaultMedium::Memory ? "Memory" : "SimulatedCard");
}

std::vector<bool> measuredUpTo(std::size_t count) {
    std::vector<bool> measured(20, false);
    std::fill_n(measured.begin(), count, true);
    return measured;
}

const FaultCase kFaultCases[] = {
    // The 2M read pass is the first to reach 1 MiB + 4 KiB.
    {"ReadPassFailsAtSize2M",
     {{kMiB + 4096, kMiB + 4608}},
     {},
     measuredUpTo(16),
     false,
     0,
     false,
     "in the data packet test, 2M Bytes read"},
    // Every write pass starts at offset 0: the first one fails, its read stands.
    {"WritePassFailsAtSize8k",
     {},
     {{4096, 4608}},
     measuredUpTo(1),
     false,
     0,
     false,
     "in the data packet test, 8k Bytes write"},
    {"RangeReadFailsAtPosition5",
     {{5 * kMiB + 512, 5 * kMiB + 1024}},
     {},
     measuredUpTo(20),
     true,
     5,
     false,
     "in the full range test at 5 MiB, read"},
    {"RangeWriteFailsAtPosition6",
     {},
     {{6 * kMiB, 6 * kMiB + 512}},
     measuredUpTo(20),
     true,
     6,
     true,
     "in the full range test at 6 MiB, write"},
};

std::string caseName(const ::testing::TestParamInfo<std::tuple<FaultMedium, FaultCase>>& info) {
    const auto& [kind, c] = info.param;
    return std::string(c.name) + (kind == FaultMedium::Memory ? "OnMemory" : "OnSimulatedCard");
}

class SpeedFaultTest : public ::testing::TestWithParam<std::tuple<FaultMedium, FaultCase>> {};

TEST_P(SpeedFaultTest, FailureEndsTheTestWithTheErrnoAndLeavesTheMediumAsItWas) {
    const auto& [kind, c] = GetParam();
    g_bStopSpeed = 0;
    SimCardConfig config;
    config.advertisedBytes = 8 * kMiB;
    config.readErrors = c.readErrors;
    config.writeErrors = c.writeErrors;
    engines::PacketResults results{};
    RecordingSpeedSink sink;
    engines::SpeedTestParams params;
    std::optional<MemoryDevice> memory;
    std::optional<SimulatedCard> card;
    std::function<std::uint64_t()> hash;
    if (kind == FaultMedium::Memory) {
        memory.emplace(config);
        fillRandom(*memory);
        params = memoryParams(*memory, 8, results, sink);
        hash = [&] { return contentHash(memory->contents()); };
    } else {
        std::string why;
        card = SimulatedCard::create(config, &why);
        QUILVORN_SKIP_UNLESS(card, why);
        // A card that refuses writes cannot be filled; it is checked with the zeros it holds.
        if (c.writeErrors.empty()) {
            ASSERT_TRUE(fillRandom(card->devicePath(), 8 * kMiB));
        }
        params = directParams(card->devicePath(), 8, results, sink);
        hash = [&] { return contentHash(card->cardFile()); };
    }
    params.rangeRead = {9.0};
    params.rangeWrite = {9.0};
    const auto before = hash();

    EXPECT_EQ(engines::SpeedTestThread(params), static_cast<std::uint32_t>(EIO));

    EXPECT_EQ(hash(), before);
    std::vector<bool> measured;
    for (const double r : results) {
        measured.push_back(r > 0);
    }
    EXPECT_EQ(measured, c.packetMeasured);
    EXPECT_EQ(sink.progressCount(engines::kSpeedProgressRange), c.positionsDone);
    EXPECT_EQ(sink.doneCount(), 1u);
    EXPECT_EQ(engines::DescribeSpeedFailurePlace(params.failedAt), c.place);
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

INSTANTIATE_TEST_SUITE_P(FailureTable, SpeedFaultTest,
                         ::testing::Combine(::testing::Values(FaultMedium::Memory,
                                                              FaultMedium::SimulatedCard),
                                            ::testing::ValuesIn(kFaultCases)),
                         caseName);

} // namespace
} // namespace quilvorn::testing
