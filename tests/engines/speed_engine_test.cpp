// The speed engine in direct mode on image files and loop devices: what it leaves on the
// medium, what it reports, and where it stops.

#include "engines/speed/speed_engine.h"
#include "speed_test_media.h"
#include "storage/raw_device.h"
#include "storage/raw_write_rule.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <optional>
#include <random>
#include <unistd.h>

namespace quilvorn::testing {
namespace {

using engines::g_bStopSpeed;
using engines::PacketResults;
using engines::SpeedCheckPoint;
using engines::SpeedTestParams;

class SpeedEngineTest : public ::testing::Test {
protected:
    void SetUp() override { g_bStopSpeed = 0; }
    void TearDown() override { g_bStopSpeed = 0; }

    SpeedTestParams directParams(const std::string& drive, std::uint32_t rangeCount) {
        return testing::directParams(drive, rangeCount, m_results, m_sink);
    }

    std::size_t measuredPackets() const {
        return static_cast<std::size_t>(
            std::count_if(m_results.begin(), m_results.end(), [](double r) { return r > 0; }));
    }

    PacketResults m_results{};
    RecordingSpeedSink m_sink;
};

// Direct mode reads every chunk and writes it back where it came from; the range test reads
// and writes back every MiB. Nothing of the medium may change.
TEST_F(SpeedEngineTest, DirectModeLeavesEveryByteOfAnImageFileAsItWas) {
    ImageFile image(12 * kMiB);
    const auto before = contentHash(image.path());
    auto params = directParams(image.path(), 12);

    EXPECT_EQ(engines::SpeedTestThread(params), 0u);

    EXPECT_EQ(contentHash(image.path()), before);
    EXPECT_EQ(std::filesystem::file_size(image.path()), 12 * kMiB);
    EXPECT_EQ(measuredPackets(), 20u);
    ASSERT_EQ(params.rangeRead.size(), 12u);
    ASSERT_EQ(params.rangeWrite.size(), 12u);
    for (std::size_t p = 0; p < 12; ++p) {
        EXPECT_GT(params.rangeRead[p], 0.0) << p;
        EXPECT_GT(params.rangeWrite[p], 0.0) << p;
    }
}

TEST_F(SpeedEngineTest, DirectModeLeavesEveryByteOfALoopDeviceAsItWas) {
    std::string why;
    auto loop = LoopDevice::create(16 * kMiB, &why);
    QUILVORN_SKIP_UNLESS(loop, why);
    ASSERT_TRUE(fillRandom(loop->devicePath(), 16 * kMiB));
    const auto before = contentHash(loop->devicePath());
    auto params = directParams(loop->devicePath(), 16);

    EXPECT_EQ(engines::SpeedTestThread(params), 0u);

    EXPECT_EQ(contentHash(loop->devicePath()), before);
    EXPECT_EQ(measuredPackets(), 20u);
    EXPECT_EQ(m_sink.progressCount(engines::kSpeedProgressRange), 16u);
}

// A medium that is no whole number of MiB: its last position is what is left of it, measured
// and written back like the others.
TEST_F(SpeedEngineTest, TheRangeTestMeasuresAPartialLastMiB) {
    const std::uint64_t size = 5 * kMiB + 3072;
    ImageFile image(size);
    const auto before = contentHash(image.path());
    auto params = directParams(image.path(), engines::RangePositions(size));
    params.rangeBytes = size;

    EXPECT_EQ(engines::SpeedTestThread(params), 0u);

    EXPECT_EQ(contentHash(image.path()), before);
    EXPECT_EQ(std::filesystem::file_size(image.path()), size);
    ASSERT_EQ(params.rangeRead.size(), 6u);
    for (std::size_t p = 0; p < 6; ++p) {
        EXPECT_GT(params.rangeRead[p], 0.0) << p;
        EXPECT_GT(params.rangeWrite[p], 0.0) << p;
    }
}

TEST(SpeedRangePositions, OnePerMiBTheLastOnePartial) {
    struct Case {
        std::uint64_t bytes;
        std::uint32_t positions;
    };
    for (const Case c : {Case{0, 0}, Case{512, 1}, Case{kMiB, 1}, Case{kMiB + 512, 2},
                         Case{256 * kMiB, 256}, Case{256 * kMiB - 512, 256}}) {
        EXPECT_EQ(engines::RangePositions(c.bytes), c.positions) << c.bytes;
    }
    // A partial MiB moved in the same time is the same share of the rate.
    EXPECT_DOUBLE_EQ(engines::RangeRate(1e6, kMiB / 4), engines::RangeRate(1e6) / 4);
}

// The receiver hears of each packet size, then of each MiB position, then of the end, once.
TEST_F(SpeedEngineTest, ReportsEachSizeThenEachPositionThenTheEnd) {
    ImageFile image(6 * kMiB);
    auto params = directParams(image.path(), 6);
    std::vector<std::size_t> measuredAtProgress;
    m_sink.afterProgress = [&](std::uint32_t, std::uint32_t) {
        measuredAtProgress.push_back(measuredPackets());
    };

    engines::SpeedTestThread(params);

    ASSERT_EQ(m_sink.events.size(), 10u + 6u + 1u);
    for (std::size_t i = 0; i < 10; ++i) {
        EXPECT_EQ(m_sink.events[i].kind, RecordingSpeedSink::Event::Progress);
        EXPECT_EQ(m_sink.events[i].a, 0u);
        EXPECT_EQ(m_sink.events[i].b, engines::kSpeedProgressPacket);
        // Both rates of size i are in place when its message comes.
        EXPECT_EQ(measuredAtProgress[i], 2 * (i + 1));
    }
    for (std::size_t p = 10; p < 16; ++p) {
        EXPECT_EQ(m_sink.events[p].a, 1u);
        EXPECT_EQ(m_sink.events[p].b, engines::kSpeedProgressRange);
    }
    // Each range message carries its position and both of its rates, as measured.
    ASSERT_EQ(m_sink.positions.size(), 6u);
    ASSERT_EQ(params.rangeRead.size(), 6u);
    for (std::uint32_t p = 0; p < 6; ++p) {
        EXPECT_EQ(m_sink.positions[p].position, p);
        EXPECT_GT(m_sink.positions[p].readRate, 0.0) << p;
        EXPECT_EQ(m_sink.positions[p].readRate, params.rangeRead[p]) << p;
        EXPECT_EQ(m_sink.positions[p].writeRate, params.rangeWrite[p]) << p;
    }
    EXPECT_EQ(m_sink.events.back().kind, RecordingSpeedSink::Event::Done);
    EXPECT_EQ(m_sink.events.back().a, 0u);
}

// Where a stop lands decides what is measured and what stays as it was.
struct StopCase {
    const char* name;
    SpeedCheckPoint where;
    std::uint32_t index;
    std::size_t measuredRates;     // packet results above 0
    bool rangeArraysReplaced;      // else the previous test's arrays remain
    std::size_t measuredPositions; // range positions with both rates above 0
};

// Cases print as their name, so test names carry no raw bytes.
void PrintTo(const StopCase& c, std::ostream* os) {
    *os << c.name;
}

class SpeedStopTest : public SpeedEngineTest, public ::testing::WithParamInterface<StopCase> {};

TEST_P(SpeedStopTest, EndsAtTheCheckPointWithCodeZero) {
    const auto& c = GetParam();
    ImageFile image(6 * kMiB);
    const auto before = contentHash(image.path());
    auto params = directParams(image.path(), 6);
    params.rangeRead = {9.0, 9.0};
    params.rangeWrite = {9.0, 9.0};
    m_sink.atCheckPoint = [&](SpeedCheckPoint where, std::uint32_t index) {
        if (where == c.where && index == c.index) {
            g_bStopSpeed = 1;
        }
    };

    EXPECT_EQ(engines::SpeedTestThread(params), 0u);

    EXPECT_EQ(m_sink.doneCount(), 1u);
    EXPECT_EQ(m_sink.events.back().a, 0u);
    EXPECT_EQ(measuredPackets(), c.measuredRates);
    EXPECT_EQ(contentHash(image.path()), before);
    if (!c.rangeArraysReplaced) {
        EXPECT_EQ(params.rangeRead, (std::vector<double>{9.0, 9.0}));
        EXPECT_EQ(params.rangeWrite, (std::vector<double>{9.0, 9.0}));
        return;
    }
    ASSERT_EQ(params.rangeRead.size(), 6u);
    for (std::size_t p = 0; p < 6; ++p) {
        const bool measured = p < c.measuredPositions;
        EXPECT_EQ(params.rangeRead[p] > 0, measured) << p;
        EXPECT_EQ(params.rangeWrite[p] > 0, measured) << p;
    }
    EXPECT_EQ(m_sink.progressCount(engines::kSpeedProgressRange), c.measuredPositions);
}

INSTANTIATE_TEST_SUITE_P(
    CheckPoints, SpeedStopTest,
    ::testing::Values(
        StopCase{"BeforeFirstSize", SpeedCheckPoint::BeforePacketSize, 0, 0, false, 0},
        StopCase{"BeforeSize4", SpeedCheckPoint::BeforePacketSize, 4, 8, false, 0},
        StopCase{"BetweenPassesOfSize3", SpeedCheckPoint::BetweenPasses, 3, 7, false, 0},
        StopCase{"BeforeFirstPosition", SpeedCheckPoint::BeforeRangeRead, 0, 20, true, 0},
        StopCase{"BeforeReadOfPosition2", SpeedCheckPoint::BeforeRangeRead, 2, 20, true, 2},
        StopCase{"BetweenReadAndWriteOfPosition2", SpeedCheckPoint::BeforeRangeWrite, 2, 20, true,
                 2}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

// A stop between the read and the write-back of a position leaves the position alone: what
// lands there after the read is still there afterwards.
TEST_F(SpeedEngineTest, StopBeforeTheWriteBackDoesNotRewriteThePosition) {
    ImageFile image(4 * kMiB);
    auto params = directParams(image.path(), 4);
    const std::uint64_t marked = 2 * kMiB + 4096;
    m_sink.atCheckPoint = [&](SpeedCheckPoint where, std::uint32_t index) {
        if (where == SpeedCheckPoint::BeforeRangeWrite && index == 2) {
            storage::UniqueFd fd(::open(image.path().c_str(), O_WRONLY | O_CLOEXEC));
            ASSERT_EQ(::pwrite(fd.get(), "MARK", 4, static_cast<off_t>(marked)), 4);
            g_bStopSpeed = 1;
        }
    };

    engines::SpeedTestThread(params);

    storage::UniqueFd fd(::open(image.path().c_str(), O_RDONLY | O_CLOEXEC));
    char text[4] = {};
    ASSERT_EQ(::pread(fd.get(), text, 4, static_cast<off_t>(marked)), 4);
    EXPECT_EQ(std::string(text, 4), "MARK");
}

TEST_F(SpeedEngineTest, DeviceThatCannotBeOpenedEndsTheTestWithItsErrno) {
    auto params = directParams("/nonexistent/quilvorn-no-such-device", 4);
    params.rangeRead = {9.0};
    params.rangeWrite = {9.0};

    EXPECT_EQ(engines::SpeedTestThread(params), static_cast<std::uint32_t>(ENOENT));

    ASSERT_EQ(m_sink.events.size(), 1u);
    EXPECT_EQ(m_sink.events[0].kind, RecordingSpeedSink::Event::Done);
    EXPECT_EQ(m_sink.events[0].a, static_cast<std::uint32_t>(ENOENT));
    EXPECT_EQ(measuredPackets(), 0u);
    EXPECT_EQ(params.rangeRead, std::vector<double>{9.0});
}

// Direct mode opens the medium once and holds it exclusively from the start to the end: at
// every check point another writer (another test, a diagnosis) is refused and the rule calls
// the medium busy, between the passes as during them; a rename of the image meanwhile changes
// nothing of what is tested.
TEST_F(SpeedEngineTest, DirectModeHoldsTheMediumFromStartToEnd) {
    ImageFile image(5 * kMiB);
    const std::string moved = image.path() + ".moved";
    const auto before = contentHash(image.path());
    auto params = directParams(image.path(), 5);
    std::size_t looks = 0;
    std::size_t held = 0;
    m_sink.atCheckPoint = [&](SpeedCheckPoint, std::uint32_t) {
        const std::string& now = std::filesystem::exists(moved) ? moved : image.path();
        const auto other = storage::RawDevice::open(now, storage::AccessMode::ReadWrite);
        ++looks;
        held += !other && other.error().code == EBUSY && storage::FindMediumHolders(now).busy;
    };
    m_sink.afterProgress = [&](std::uint32_t, std::uint32_t) {
        if (m_sink.progressCount(engines::kSpeedProgressPacket) == 10 &&
            !std::filesystem::exists(moved)) {
            std::filesystem::rename(image.path(), moved);
        }
    };

    EXPECT_EQ(engines::SpeedTestThread(params), 0u);

    std::filesystem::rename(moved, image.path());
    EXPECT_EQ(looks, 10u + 10u + 5u + 5u);
    EXPECT_EQ(held, looks);
    EXPECT_EQ(measuredPackets(), 20u);
    EXPECT_EQ(m_sink.progressCount(engines::kSpeedProgressRange), 5u);
    EXPECT_EQ(contentHash(image.path()), before);
    EXPECT_TRUE(storage::RawDevice::open(image.path(), storage::AccessMode::ReadWrite));
}

// A medium held by another writer is not tested at all.
TEST_F(SpeedEngineTest, MediumHeldByAnotherRunIsRefusedBeforeAnything) {
    ImageFile image(5 * kMiB);
    auto other = storage::RawDevice::open(image.path(), storage::AccessMode::ReadWrite);
    ASSERT_TRUE(other);
    auto params = directParams(image.path(), 5);

    EXPECT_EQ(engines::SpeedTestThread(params), static_cast<std::uint32_t>(EBUSY));

    EXPECT_EQ(measuredPackets(), 0u);
    EXPECT_EQ(m_sink.progressCount(engines::kSpeedProgressPacket), 0u);
    EXPECT_EQ(m_sink.doneCount(), 1u);
}

// Packet sizes whose pass would not fit on the medium are skipped, with their rates left at 0
// and the receiver told of each; the sizes that fit are measured and the test finishes.
TEST_F(SpeedEngineTest, PacketSizesLargerThanTheMediumAreSkipped) {
    ImageFile image(3 * kMiB);
    const auto before = contentHash(image.path());
    auto params = directParams(image.path(), 3);

    EXPECT_EQ(engines::SpeedTestThread(params), 0u);

    EXPECT_EQ(params.packetSizesSkipped, 1u);
    EXPECT_EQ(params.mediumBytes, 3 * kMiB);
    EXPECT_EQ(measuredPackets(), 18u);
    EXPECT_EQ(m_results[18], 0.0);
    EXPECT_EQ(m_results[19], 0.0);
    EXPECT_EQ(m_sink.progressCount(engines::kSpeedProgressPacket), 10u);
    EXPECT_EQ(m_sink.progressCount(engines::kSpeedProgressRange), 3u);
    EXPECT_EQ(contentHash(image.path()), before);
}

// How many sizes a medium skips, at the edges of each pass and on sizes drawn at random.
TEST(SpeedPacketSizes, SkippedAreThoseWhosePassIsLargerThanTheMedium) {
    struct Case {
        std::uint64_t bytes;
        std::uint32_t skipped;
    };
    for (const Case c :
         {Case{0, 0}, Case{512, 10}, Case{524287, 10}, Case{524288, 3}, Case{kMiB - 1, 3},
          Case{kMiB, 2}, Case{4 * kMiB - 1, 1}, Case{4 * kMiB, 0}}) {
        EXPECT_EQ(engines::PacketSizesTooLarge(c.bytes), c.skipped) << c.bytes;
    }
    const auto seed = std::random_device{}();
    std::mt19937_64 random(seed);
    for (int i = 0; i < 200; ++i) {
        const std::uint64_t bytes = random() % (8 * kMiB);
        std::uint32_t fitting = 0;
        for (const auto& size : engines::kPacketSizes) {
            fitting += engines::PassBytes(size.bytes) <= bytes ? 1 : 0;
        }
        ASSERT_EQ(engines::PacketSizesTooLarge(bytes) + fitting, engines::kPacketSizeCount)
            << "seed " << seed << ", " << bytes << " bytes";
    }
}

TEST_F(SpeedEngineTest, RangeCountZeroGivesEmptyArraysAndEndsAtOnce) {
    ImageFile image(4 * kMiB);
    auto params = directParams(image.path(), 0);
    params.rangeRead = {9.0};
    params.rangeWrite = {9.0};

    EXPECT_EQ(engines::SpeedTestThread(params), 0u);

    EXPECT_TRUE(params.rangeRead.empty());
    EXPECT_TRUE(params.rangeWrite.empty());
    EXPECT_EQ(m_sink.progressCount(engines::kSpeedProgressRange), 0u);
}

TEST_F(SpeedEngineTest, RangeFlagOffEndsAfterThePacketTest) {
    ImageFile image(4 * kMiB);
    auto params = directParams(image.path(), 4);
    params.range = 0;

    EXPECT_EQ(engines::SpeedTestThread(params), 0u);

    EXPECT_EQ(measuredPackets(), 20u);
    EXPECT_TRUE(params.rangeRead.empty());
    EXPECT_EQ(m_sink.events.size(), 11u);
}

// A range count past the end of the medium: the position that cannot be read whole fails the
// test instead of writing a stale block past what was read.
TEST_F(SpeedEngineTest, PositionPastTheEndFailsWithoutWritingAnything) {
    ImageFile image(5 * kMiB);
    const auto before = contentHash(image.path());
    auto params = directParams(image.path(), 7);

    EXPECT_EQ(engines::SpeedTestThread(params), static_cast<std::uint32_t>(EIO));

    EXPECT_EQ(std::filesystem::file_size(image.path()), 5 * kMiB);
    EXPECT_EQ(contentHash(image.path()), before);
    ASSERT_EQ(params.rangeRead.size(), 7u);
    EXPECT_GT(params.rangeWrite[4], 0.0);
    EXPECT_EQ(params.rangeRead[5], 0.0);
    EXPECT_EQ(m_sink.progressCount(engines::kSpeedProgressRange), 5u);
}

TEST_F(SpeedEngineTest, RatesNeverDivideByZero) {
    EXPECT_TRUE(std::isfinite(engines::PacketRate(8192, 0.0)));
    EXPECT_TRUE(std::isfinite(engines::RangeRate(0.0)));
    EXPECT_DOUBLE_EQ(engines::PacketRate(1000000, 1000000.0), 1.0);
    EXPECT_DOUBLE_EQ(engines::RangeRate(1000000.0), 1.048576);
    EXPECT_DOUBLE_EQ(engines::RangeRate(1000000.0, 1000000), 1.0);
}

} // namespace
} // namespace quilvorn::testing
