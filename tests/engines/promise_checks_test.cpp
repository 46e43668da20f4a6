// The promise checks on in-memory cards with a known truth: the sustained pass finds the
// cache, the rate after it and a long stall, and proves every sector; the small-transfer test
// leaves every byte as it was, also when stopped; the class check judges each class.

#include "engines/promise/class_check.h"
#include "engines/promise/iops_check.h"
#include "engines/promise/sustain_check.h"
#include "fake_test_support.h"
#include "support/simulated_media.h"

#include <gtest/gtest.h>
#include <thread>

namespace quilvorn::engines {
namespace {

using testing::MemoryDevice;
using testing::SimCardConfig;

constexpr std::uint64_t kMiB = 1ull << 20;

// Rates are in decimal megabytes while the card sizes and most rates here are set in binary units:
// 16 * kMiB per second comes out as about 16.78.
double mbPerSecond(std::uint64_t bytesPerSecond) {
    return bytesPerSecond / 1e6;
}

// The flags cache and stall don't reach the simulated card; they choose which results are checked.
// They must agree with timing, or the test expects something the card doesn't do.
struct SustainCard {
    const char* name;
    std::uint64_t sizeBytes;
    std::uint64_t writeRate; // bytes per second: the fast rate when there is a cache
    testing::CardWriteTiming timing;
    bool cache;
    bool stall;
};

SimCardConfig configOf(std::uint64_t size, std::uint64_t writeRate,
                       const testing::CardWriteTiming& timing) {
    SimCardConfig config;
    config.advertisedBytes = size;
    config.writeBandwidthBytesPerSecond = writeRate;
    config.writeTiming = timing;
    return config;
}

class SustainTableTest : public ::testing::TestWithParam<SustainCard> {};

TEST_P(SustainTableTest, FindsWhatTheCardDoes) {
    const SustainCard& card = GetParam();
    MemoryDevice device(configOf(card.sizeBytes, card.writeRate, card.timing));
    SustainParams params;
    params.device = &device;
    const SustainReport report = RunSustainCheck(params);
    ASSERT_EQ(report.end, PromiseEnd::Finished) << report.error;
    EXPECT_TRUE(report.readBackDone);
    EXPECT_EQ(report.badSectors, 0u);
    EXPECT_EQ(report.bytesWritten, card.sizeBytes);
    const RateFigures& f = report.figures;
    if (card.cache) {
        ASSERT_TRUE(f.cacheBytes);
        const double cache = static_cast<double>(card.timing.fastCacheBytes);
        // Five percent either way: for a cache of 32 MiB, 30.4 to 33.6 MiB pass. The ASSERT above
        // has to come first, because the optional is dereferenced here.
        EXPECT_NEAR(static_cast<double>(*f.cacheBytes), cache, cache * 0.05);
        const double after = mbPerSecond(card.timing.afterCacheBytesPerSecond);
        EXPECT_NEAR(f.afterCacheRate, after, after * 0.05);
        EXPECT_EQ(f.fall, RateFall::Bytes);
    } else if (!card.stall) {
        // Without a cache, afterCacheRate holds the rate of the card as a whole. The stalling card
        // is left out: 48 MiB at 32 MiB/s take 1.5 s, so a pause of 300 ms would push the rate
        // past the 5 percent.
        EXPECT_FALSE(f.cacheBytes);
        EXPECT_NEAR(f.afterCacheRate, mbPerSecond(card.writeRate),
                    mbPerSecond(card.writeRate) * 0.05);
    }
    // A stall must be reported; a busy machine may add long writes of its own to the others.
    if (card.stall) {
        EXPECT_TRUE(report.longStall);
        // This is a lower bound only, 0.3 s for 300 ms, because a loaded machine can make the
        // write last longer.
        EXPECT_GE(report.longestWriteSeconds, card.timing.stallMs / 1000.0);
    }
}

// A cached card must be larger than its cache, or the slower rate never shows: 64 MiB with a cache
// of 32 MiB leave 32 MiB to write at 8 MiB/s. The names become test names, so they may hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cards, SustainTableTest,
    ::testing::Values(
        SustainCard{"plain", 48 * kMiB, 16 * kMiB, {}, false, false},
        SustainCard{"cache", 64 * kMiB, 16 * kMiB, {32 * kMiB, 8 * kMiB, 0, 0, 0}, true, false},
        SustainCard{"deep_fall", 80 * kMiB, 24 * kMiB, {48 * kMiB, 6 * kMiB, 0, 0, 0}, true, false},
        SustainCard{"stall", 48 * kMiB, 32 * kMiB, {0, 0, 0, 300, 16 * kMiB}, false, true}),
    [](const ::testing::TestParamInfo<SustainCard>& param) { return param.param.name; });

TEST(SustainCheckTest, ReadBackNamesTheSharingOfAFakeCard) {
    SimCardConfig config;
    config.advertisedBytes = 32 * kMiB;
    config.realBytes = 16 * kMiB;
    MemoryDevice device(config);
    SustainParams params;
    params.device = &device;
    const SustainReport report = RunSustainCheck(params);
    ASSERT_EQ(report.end, PromiseEnd::Finished) << report.error;
    // Half of the advertised 32 MiB has no storage of its own, which makes 16 MiB / 512 = 32768
    // bad sectors. The run still ends as Finished: end tells how the check went, not whether the
    // card is good.
    EXPECT_EQ(report.badSectors, 16 * kMiB / 512);
    EXPECT_TRUE(report.stamps.aliasSeen);
    // Must be an ASSERT, since front() on an empty vector is undefined.
    ASSERT_FALSE(report.findings.empty());
    EXPECT_NE(report.findings.front().find("holds the data written to sector"), std::string::npos)
        << report.findings.front();
}

TEST(SustainCheckTest, StopOrAFailedWriteEndsWithoutAReadBack) {
    MemoryDevice stopped(configOf(16 * kMiB, 0, {}));
    std::atomic<int> stop{1};
    SustainParams params;
    params.device = &stopped;
    params.stop = &stop;
    SustainReport report = RunSustainCheck(params);
    EXPECT_EQ(report.end, PromiseEnd::Stopped);
    EXPECT_FALSE(report.readBackDone);

    SimCardConfig failing = configOf(16 * kMiB, 0, {});
    // One 512-byte sector fails, at exactly 8 MiB. What was written before it still counts, so
    // bytesWritten is 8 MiB, and the "8 MB" in the message is that same binary offset.
    failing.writeErrors.push_back({8 * kMiB, 8 * kMiB + 512});
    MemoryDevice broken(failing);
    params.device = &broken;
    // The flag is still 1 from the first run and would end this one as Stopped before it reached
    // the bad sector.
    params.stop = nullptr;
    report = RunSustainCheck(params);
    EXPECT_EQ(report.end, PromiseEnd::Failed);
    EXPECT_EQ(report.bytesWritten, 8 * kMiB);
    EXPECT_NE(report.error.find("Writing at 8 MB failed"), std::string::npos) << report.error;
    EXPECT_FALSE(report.readBackDone);
}

TEST(IopsCheckTest, MeasuresEachTransferAndLeavesEveryByteAsItWas) {
    SimCardConfig config;
    config.advertisedBytes = 64 * kMiB;
    config.delayUsPerRequest = 500; // 2000 transfers a second at most
    MemoryDevice device(config);
    testing::fillDistinct(device);
    const std::vector<std::byte> before = device.contents();
    IopsParams params;
    params.device = &device;
    params.secondsPerKind = 1;
    params.sequentialBytes = 4 * kMiB;
    const IopsReport report = RunIopsCheck(params);
    ASSERT_EQ(report.end, PromiseEnd::Finished) << report.error;
    EXPECT_EQ(report.regionBytes, 64 * kMiB);
    // Never above the card's pace; below it by what a busy machine's wake-ups take (the
    // benchmark holds it to fio).
    for (const double iops : {report.readIops(), report.writeIops()}) {
        // 500 µs per request allow 1 / 0.0005 = 2000 a second; the limit leaves 5 percent for
        // timing error, and the lower one accepts half the pace.
        EXPECT_LE(iops, 2100);
        EXPECT_GE(iops, 1000);
    }
    EXPECT_EQ(report.sequentialBytes, 4 * kMiB);
    EXPECT_TRUE(device.contents() == before);
}

TEST(IopsCheckTest, AStopAmongTheWritesLeavesEveryByteAsItWas) {
    SimCardConfig config;
    config.advertisedBytes = 16 * kMiB;
    config.delayUsPerRequest = 200;
    MemoryDevice device(config);
    testing::fillDistinct(device, 11);
    const std::vector<std::byte> before = device.contents();
    std::atomic<int> stop{0};
    PromiseProgress progress;
    IopsParams params;
    params.device = &device;
    params.secondsPerKind = 0.2;
    params.stop = &stop;
    params.progress = &progress;
    // RunIopsCheck occupies this thread until it ends, so the flag has to be raised from another
    // one, which follows the run through progress.
    std::thread stopper([&] {
        // Stop once writing has begun.
        while (progress.bytesWritten.load() < 64 * 4096) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        stop = 1;
    });
    const IopsReport report = RunIopsCheck(params);
    // The thread uses stop and progress by reference, so it must end before they go out of scope;
    // destroying it unjoined would terminate the program.
    stopper.join();
    EXPECT_EQ(report.end, PromiseEnd::Stopped);
    // Proves that the stop came after real writes. Without any, the unchanged content below would
    // show nothing.
    EXPECT_GT(report.writes, 0u);
    EXPECT_TRUE(device.contents() == before);
}

struct ClassCase {
    const char* name;
    std::optional<double> ceiling;
    testing::CardWriteTiming timing;
    std::vector<ClassVerdict> verdicts; // C10, U1, U3
};

class ClassTableTest : public ::testing::TestWithParam<ClassCase> {};

TEST_P(ClassTableTest, JudgesEachClassUpToTheClaim) {
    const ClassCase& c = GetParam();
    // 14 MB/s: C10 and U1 kept, U3 not.
    MemoryDevice device(configOf(16 * kMiB, 14'000'000, c.timing));
    ClassParams params;
    params.device = &device;
    params.classes = {*ClassNamed("C10")};
    // Adds U1 and U3 after C10, which fixes the order of the verdicts in the table. C10 and U1 ask
    // for 10 MB/s and U3 for 30, so a card of 14 MB/s lies between them.
    for (const CardClass& u : ClassesUpTo(*ClassNamed("U3"))) {
        params.classes.push_back(u);
    }
    params.busCeiling = c.ceiling;
    const ClassReport report = RunClassCheck(params);
    ASSERT_EQ(report.end, PromiseEnd::Finished) << report.error;
    EXPECT_EQ(report.subUnits.size(), 4u);
    // A pause lowers the measured minimum, so the rate is checked only on steady cards, where 13.3
    // to 14.7 MB/s pass.
    if (c.timing.stallMs == 0) {
        EXPECT_NEAR(report.minimumRate, 14, 14 * 0.05);
    }
    std::vector<ClassVerdict> verdicts;
    for (const ClassJudgement& j : report.verdicts) {
        verdicts.push_back(j.verdict);
    }
    EXPECT_EQ(verdicts, c.verdicts);
}

// The card writes at 14 MB/s in all three cases. A ceiling of 40.0 * 0.5 = 20 MB/s lies below the
// 30 that U3 needs, so a slow result may be the reader's doing and U3 gets CannotJudge; C10 and U1
// are still met, as 14 is enough for them. With a busy time of 300 ms, C10 and U1 fail too,
// although the rate setting is the same.
INSTANTIATE_TEST_SUITE_P(
    Cards, ClassTableTest,
    ::testing::Values(ClassCase{"direct",
                                std::nullopt,
                                {},
                                {ClassVerdict::Met, ClassVerdict::Met, ClassVerdict::NotMet}},
                      ClassCase{"usb2_reader",
                                40.0 * 0.5,
                                {},
                                {ClassVerdict::Met, ClassVerdict::Met, ClassVerdict::CannotJudge}},
                      ClassCase{
                          "long_busy",
                          std::nullopt,
                          {0, 0, 0, 300, 8 * kMiB},
                          {ClassVerdict::NotMet, ClassVerdict::NotMet, ClassVerdict::NotMet}}),
    [](const ::testing::TestParamInfo<ClassCase>& param) { return param.param.name; });

} // namespace
} // namespace quilvorn::engines
