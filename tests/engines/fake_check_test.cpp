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

constexpr std::uint64_t kMiB = kMiBytes;

const FakeCase kCases[] = {
    {"Genuine", fakeCard(64, 0, FakeKind::Wrap), FakeVerdict::Genuine, 64 * kMiB},
    {"WrapPowerOfTwo", fakeCard(64, 16 * kMiB, FakeKind::Wrap), FakeVerdict::Fake, 16 * kMiB},
    {"WrapThreeQuarters", fakeCard(64, 48 * kMiB, FakeKind::Wrap), FakeVerdict::Fake, 48 * kMiB},
    {"WrapOddSize", fakeCard(96, 70 * kMiB + 3 * 512, FakeKind::Wrap), FakeVerdict::Fake,
     70 * kMiB + 3 * 512},
    {"WrapFewMiB", fakeCard(64, 3 * kMiB, FakeKind::Wrap), FakeVerdict::Fake, 3 * kMiB},
    {"LimboZeros", fakeCard(64, 40 * kMiB, FakeKind::Limbo), FakeVerdict::Fake, 40 * kMiB},
    {"LimboOnesFewMiB", fakeCard(64, 5 * kMiB, FakeKind::Limbo, LimboReadBack::Ones),
     FakeVerdict::Fake, 5 * kMiB},
    {"LimboGarbage", fakeCard(64, 50 * kMiB + 4096, FakeKind::Limbo, LimboReadBack::Garbage),
     FakeVerdict::Fake, 50 * kMiB + 4096},
    {"LimboReadErrors", fakeCard(64, 30 * kMiB, FakeKind::Limbo, LimboReadBack::Error),
     FakeVerdict::Fake, 30 * kMiB},
    {"LimboCached", withCache(fakeCard(128, 48 * kMiB, FakeKind::Limbo), 6 * kMiB),
     FakeVerdict::Fake, 48 * kMiB},
    {"LimboCachedFewMiB",
     withCache(fakeCard(64, 3 * kMiB, FakeKind::Limbo, LimboReadBack::Garbage), 2 * kMiB),
     FakeVerdict::Fake, 3 * kMiB},
    {"TailWindow", withWindow(fakeCard(128, 62 * kMiB, FakeKind::Window), 2 * kMiB),
     FakeVerdict::Fake, 62 * kMiB},
    {"WideTailWindow", withWindow(fakeCard(160, 100 * kMiB, FakeKind::Window), 28 * kMiB),
     FakeVerdict::Fake, 100 * kMiB},
    {"Chain", withMask(fakeCard(128, 48 * kMiB, FakeKind::Chain), 64 * kMiB), FakeVerdict::Fake,
     48 * kMiB},
    {"ChainFewMiB",
     withMask(fakeCard(128, 5 * kMiB, FakeKind::Chain, LimboReadBack::Garbage), 64 * kMiB),
     FakeVerdict::Fake, 5 * kMiB},
    {"IoErrorTail", fakeCard(64, 20 * kMiB, FakeKind::ErrorTail), FakeVerdict::Fake, 20 * kMiB},
    {"BadRangeInTheMiddle", withBadRange(fakeCard(64, 0, FakeKind::Wrap), 30 * kMiB, 31 * kMiB),
     FakeVerdict::Damaged, 30 * kMiB},
    {"CorruptRangeInTheMiddle",
     withCorruptRange(fakeCard(64, 0, FakeKind::Wrap), 20 * kMiB, 22 * kMiB), FakeVerdict::Damaged,
     20 * kMiB, true},
};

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
              kMiB)
        << engines::DescribeVerdict(report);
    if (!c.readsAltered) {
        EXPECT_EQ(readBackHash(device), before);
    }
    EXPECT_EQ(journals.files(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Fakes, FakeVerdictTest, ::testing::ValuesIn(kCases),
                         [](const auto& p) { return std::string(p.param.name); });

// Without the journal the verdicts are the same; what was overwritten stays overwritten.
TEST(FakeCheckTest, DestructiveCheckGivesTheSameVerdictsWithoutAJournal) {
    for (const char* name : {"Genuine", "WrapThreeQuarters", "LimboCached", "TailWindow", "Chain",
                             "IoErrorTail", "BadRangeInTheMiddle"}) {
        SCOPED_TRACE(name);
        const FakeCase& c =
            *std::find_if(std::begin(kCases), std::end(kCases),
                          [&](const FakeCase& k) { return k.name == std::string(name); });
        MemoryDevice device(c.card);
        engines::FakeCheckParams params;
        params.device = &device;
        params.destructive = true;

        const engines::FakeCheckReport report = engines::RunFakeCheck(params);

        ASSERT_EQ(report.end, engines::FakeCheckEnd::Finished) << report.error;
        EXPECT_EQ(report.verdict, c.verdict) << engines::DescribeVerdict(report);
        EXPECT_NEAR(static_cast<double>(report.realBytes), static_cast<double>(c.realBytes),
                    static_cast<double>(kMiB));
        EXPECT_EQ(report.restoredPlaces, 0u);
        EXPECT_TRUE(report.keptJournal.empty());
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
            *std::find_if(std::begin(kCases), std::end(kCases),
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
