// The capacity check on simulated fakes in memory: the verdict and the real capacity for every
// kind of fake, and the user's data as it was afterwards.

#include "engines/fake/fake_check.h"
#include "engines/fake/fake_texts.h"
#include "fake_test_support.h"

#include <algorithm>
#include <filesystem>
#include <gtest/gtest.h>

namespace quilvorn::testing {
namespace {

using engines::FakeVerdict;

class FakeVerdictTest : public ::testing::TestWithParam<FakeCase> {};

TEST_P(FakeVerdictTest, NamesTheRealCapacityAndPutsTheDataBack) {
    const FakeCase& c = GetParam();
    MemoryDevice device(c.card);
    fillDistinct(device);
    const std::uint64_t before = readBackHash(device);
    JournalDirectory journals;
    StoppingSink sink;
    engines::FakeCheckParams params;
    params.device = &device;
    params.devicePath = "memory";
    params.journalDirectory = journals.path();
    params.sink = &sink;

    const engines::FakeCheckReport report = engines::RunFakeCheck(params);

    ASSERT_EQ(report.end, engines::FakeCheckEnd::Finished) << report.error;
    EXPECT_EQ(report.verdict, c.verdict) << engines::DescribeVerdict(report);
    EXPECT_LE(report.realBytes > c.realBytes ? report.realBytes - c.realBytes
                                             : c.realBytes - report.realBytes,
              kMiBytes)
        << engines::DescribeVerdict(report);
    if (!c.readsAltered) {
        EXPECT_EQ(readBackHash(device), before);
    }
    EXPECT_EQ(journals.files(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Fakes, FakeVerdictTest, ::testing::ValuesIn(FakeCases()),
                         [](const auto& p) { return std::string(p.param.name); });

// Without the journal the verdicts are the same; what was overwritten stays overwritten. (The
// flushes then write stamps without reading first, also where addresses share storage.)
TEST(FakeCheckTest, DestructiveCheckGivesTheSameVerdictsWithoutAJournal) {
    for (const FakeCase& c : FakeCases()) {
        SCOPED_TRACE(c.name);
        MemoryDevice device(c.card);
        engines::FakeCheckParams params;
        params.device = &device;
        params.destructive = true;

        const engines::FakeCheckReport report = engines::RunFakeCheck(params);

        ASSERT_EQ(report.end, engines::FakeCheckEnd::Finished) << report.error;
        EXPECT_EQ(report.verdict, c.verdict) << engines::DescribeVerdict(report);
        EXPECT_NEAR(static_cast<double>(report.realBytes), static_cast<double>(c.realBytes),
                    static_cast<double>(kMiBytes));
        EXPECT_EQ(report.restoredPlaces, 0u);
        EXPECT_TRUE(report.keptJournal.empty());
    }
}

// Each narrowing step writes after its probes what the write cache needs, measured by places
// known to lose their data, not the most the settling showed.
TEST(FakeCheckTest, NarrowingFlushesFollowTheWriteCache) {
    constexpr std::uint64_t kMiB = kMiBytes;
    struct Case {
        const char* name;
        std::uint64_t cacheBytes;
        LimboReadBack readBack;
        bool destructive; // keeping data, places whose reads fail are never written
    };
    const Case cases[] = {
        {"small cache", 3 * kMiB, LimboReadBack::Zeros, false},
        {"large cache", 24 * kMiB, LimboReadBack::Garbage, false},
        {"lost reads fail, nothing kept", 12 * kMiB, LimboReadBack::Error, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MemoryDevice device(
            withCache(fakeCard(512, 40 * kMiB, FakeKind::Limbo, c.readBack), c.cacheBytes));
        fillDistinct(device);
        const std::uint64_t before = readBackHash(device);
        JournalDirectory journals;
        engines::FakeCheckParams params;
        params.device = &device;
        params.journalDirectory = journals.path();
        params.destructive = c.destructive;

        const engines::FakeCheckReport report = engines::RunFakeCheck(params);

        ASSERT_EQ(report.end, engines::FakeCheckEnd::Finished) << report.error;
        EXPECT_EQ(report.verdict, FakeVerdict::Fake) << engines::DescribeVerdict(report);
        EXPECT_NEAR(static_cast<double>(report.realBytes), 40.0 * kMiB, kMiB);
        EXPECT_TRUE(report.writeCacheSeen);
        EXPECT_TRUE(std::any_of(report.notes.begin(), report.notes.end(), [](auto& n) {
            return n.find("The write cache let go") != std::string::npos;
        }));
        // Twice what the cache held, give or take a look at the witnesses.
        EXPECT_GE(report.cacheFlushBytes, c.cacheBytes);
        EXPECT_LE(report.cacheFlushBytes, 2 * (c.cacheBytes + c.cacheBytes / 8 + kMiB));
        if (!c.destructive) {
            EXPECT_EQ(readBackHash(device), before);
        }
    }
}

// A stop in any phase ends the check with every saved place back where it was.
struct StopCase {
    const char* card; // a case of the verdict table
    engines::FakePhase phase;
};

TEST(FakeCheckTest, StopInEveryPhasePutsTheDataBack) {
    const StopCase stops[] = {
        {"Genuine", engines::FakePhase::Stamping},
        {"Genuine", engines::FakePhase::Reading},
        {"LimboCached", engines::FakePhase::Flushing},
        {"WrapOddSize", engines::FakePhase::FindingPeriod},
        {"TailWindow", engines::FakePhase::FindingWindow},
        {"LimboGarbage", engines::FakePhase::FindingEnd},
    };
    for (const StopCase& stop : stops) {
        SCOPED_TRACE(std::string(stop.card) + " stopped in " + engines::FakePhaseText(stop.phase));
        const FakeCase& c =
            *std::find_if(FakeCases().begin(), FakeCases().end(),
                          [&](const FakeCase& k) { return k.name == std::string(stop.card); });
        MemoryDevice device(c.card);
        fillDistinct(device);
        const std::uint64_t before = readBackHash(device);
        JournalDirectory journals;
        StoppingSink sink;
        sink.stopIn = stop.phase;
        sink.stopAfter = 3;
        engines::FakeCheckProgress progress;
        engines::FakeCheckParams params;
        params.device = &device;
        params.journalDirectory = journals.path();
        params.sink = &sink;
        params.stop = &sink.stop;
        params.progress = &progress;

        const engines::FakeCheckReport report = engines::RunFakeCheck(params);

        EXPECT_EQ(report.end, engines::FakeCheckEnd::Stopped) << report.error;
        EXPECT_FALSE(report.judged);
        ASSERT_FALSE(sink.phases.empty());
        EXPECT_EQ(sink.phases.back(), stop.phase);
        EXPECT_EQ(progress.phase.load(), static_cast<int>(engines::FakePhase::Done));
        EXPECT_GT(report.restoredPlaces, 0u);
        EXPECT_EQ(readBackHash(device), before);
        EXPECT_EQ(journals.files(), 0u);
    }
}

// Cards with 4 KiB sectors: every transfer is whole sectors, the narrowing steps included.
TEST(FakeCheckTest, CardsWithFourKiBSectors) {
    for (const char* name : {"Genuine", "WrapOddSize", "LimboGarbage", "TailWindow"}) {
        SCOPED_TRACE(name);
        const FakeCase& c =
            *std::find_if(FakeCases().begin(), FakeCases().end(),
                          [&](const FakeCase& k) { return k.name == std::string(name); });
        SimCardConfig card = c.card;
        card.realBytes = card.realBytes / 4096 * 4096;
        MemoryDevice device(card, 4096);
        fillDistinct(device);
        const std::uint64_t before = readBackHash(device);
        JournalDirectory journals;
        engines::FakeCheckParams params;
        params.device = &device;
        params.journalDirectory = journals.path();

        const engines::FakeCheckReport report = engines::RunFakeCheck(params);

        ASSERT_EQ(report.end, engines::FakeCheckEnd::Finished) << report.error;
        EXPECT_EQ(report.verdict, c.verdict) << engines::DescribeVerdict(report);
        EXPECT_NEAR(static_cast<double>(report.realBytes), static_cast<double>(c.realBytes),
                    static_cast<double>(kMiBytes));
        EXPECT_EQ(readBackHash(device), before);
    }
}

TEST(FakeCheckTest, RefusesWhatItCannotCheckWithoutTouchingTheCard) {
    SimCardConfig tiny;
    tiny.advertisedBytes = 512 * 1024;
    MemoryDevice small(tiny);
    MemoryDevice card(fakeCard(16, 0, FakeKind::Wrap));
    fillDistinct(card);
    const std::uint64_t before = readBackHash(card);
    struct Case {
        const char* name;
        MemoryDevice* device;
        std::filesystem::path journals;
        const char* error;
    };
    const Case cases[] = {
        {"too small", &small, "/dev/shm", "too small"},
        {"no journal directory", &card, "", "undo journal"},
        {"journal directory cannot be made", &card, "/proc/quilvorn-no-such-dir", "undo journal"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        engines::FakeCheckParams params;
        params.device = c.device;
        params.journalDirectory = c.journals;

        const engines::FakeCheckReport report = engines::RunFakeCheck(params);

        EXPECT_EQ(report.end, engines::FakeCheckEnd::Failed);
        EXPECT_NE(report.error.find(c.error), std::string::npos) << report.error;
        EXPECT_EQ(report.bytesWritten, 0u);
        EXPECT_EQ(c.device->writeCalls(), 0u);
    }
    EXPECT_EQ(readBackHash(card), before);
}

} // namespace
} // namespace quilvorn::testing
