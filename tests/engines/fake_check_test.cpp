// The capacity check on simulated fakes in memory: the verdict and the real capacity for every
// kind of fake, and the user's data as it was afterwards.

#include "engines/fake/fake_check.h"
#include "engines/fake/fake_texts.h"
#include "fake_test_support.h"
#include "speed_test_media.h"

#include <filesystem>
#include <gtest/gtest.h>

namespace quilvorn::testing {
namespace {

using engines::FakeVerdict;

constexpr std::uint64_t kMiB = kMiBytes;

class JournalDirectory {
public:
    JournalDirectory() {
        std::string dir =
            (std::filesystem::path("/dev/shm") / (testMediaStem("journal") + "XXXXXX")).string();
        if (::mkdtemp(dir.data()) != nullptr) {
            m_path = dir;
        }
    }
    ~JournalDirectory() { std::filesystem::remove_all(m_path); }
    const std::filesystem::path& path() const { return m_path; }
    bool empty() const { return std::filesystem::is_empty(m_path); }

private:
    std::filesystem::path m_path;
};

const FakeCase kCases[] = {
    {"Genuine", fakeCard(64, 0, FakeKind::Wrap), FakeVerdict::Genuine, 64 * kMiB},
    {"WrapPowerOfTwo", fakeCard(64, 16 * kMiB, FakeKind::Wrap), FakeVerdict::Fake, 16 * kMiB},
    {"WrapThreeQuarters", fakeCard(64, 48 * kMiB, FakeKind::Wrap), FakeVerdict::Fake, 48 * kMiB},
    {"WrapOddSize", fakeCard(256, 200 * kMiB + 3 * 512, FakeKind::Wrap), FakeVerdict::Fake,
     200 * kMiB + 3 * 512},
    {"WrapFewMiB", fakeCard(64, 3 * kMiB, FakeKind::Wrap), FakeVerdict::Fake, 3 * kMiB},
    {"LimboZeros", fakeCard(64, 40 * kMiB, FakeKind::Limbo), FakeVerdict::Fake, 40 * kMiB},
    {"LimboOnesFewMiB", fakeCard(64, 5 * kMiB, FakeKind::Limbo, LimboReadBack::Ones),
     FakeVerdict::Fake, 5 * kMiB},
    {"LimboGarbage", fakeCard(128, 100 * kMiB + 4096, FakeKind::Limbo, LimboReadBack::Garbage),
     FakeVerdict::Fake, 100 * kMiB + 4096},
    {"LimboReadErrors", fakeCard(64, 30 * kMiB, FakeKind::Limbo, LimboReadBack::Error),
     FakeVerdict::Fake, 30 * kMiB},
    {"LimboCached", withCache(fakeCard(128, 48 * kMiB, FakeKind::Limbo), 6 * kMiB),
     FakeVerdict::Fake, 48 * kMiB},
    {"LimboCachedFewMiB",
     withCache(fakeCard(64, 3 * kMiB, FakeKind::Limbo, LimboReadBack::Garbage), 2 * kMiB),
     FakeVerdict::Fake, 3 * kMiB},
    {"TailWindow", withWindow(fakeCard(128, 62 * kMiB, FakeKind::Window), 2 * kMiB),
     FakeVerdict::Fake, 62 * kMiB},
    {"WideTailWindow", withWindow(fakeCard(256, 100 * kMiB, FakeKind::Window), 28 * kMiB),
     FakeVerdict::Fake, 100 * kMiB},
    {"Chain", withMask(fakeCard(256, 96 * kMiB, FakeKind::Chain), 128 * kMiB), FakeVerdict::Fake,
     96 * kMiB},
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
    fillRandom(device);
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
    for (const auto& line : report.notes) {
        std::cout << "  note: " << line << "\n";
    }
    std::cout << "  " << engines::DescribeVerdict(report) << " written " << report.bytesWritten
              << " read " << report.bytesRead << " places " << report.placesChecked << "\n";
    for (const auto& e : report.evidence) {
        std::cout << "  " << engines::DescribeEvidence(e) << "\n";
    }
    if (!c.readsAltered) {
        EXPECT_EQ(readBackHash(device), before);
    }
    EXPECT_TRUE(journals.empty());
}

INSTANTIATE_TEST_SUITE_P(Fakes, FakeVerdictTest, ::testing::ValuesIn(kCases),
                         [](const auto& p) { return std::string(p.param.name); });

} // namespace
} // namespace quilvorn::testing
