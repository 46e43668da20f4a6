// What a long write pass's per-second rates tell: the cache size, the rate after it, the worst
// windows and the kind of fall; and the class and application class verdicts.

#include "engines/promise/card_classes.h"
#include "engines/promise/rate_log.h"

#include <cstdio>
#include <gtest/gtest.h>
#include <random>
#include <vector>

namespace quilvorn::engines {
namespace {

constexpr double kMB = 1e6;

// The samples a card makes that writes cacheBytes at fast MB/s, then slow MB/s, in transfers
// of `transfer` bytes, each rate varied by up to `jitter` (0.03: 3 %).
std::vector<RateSample> passOf(std::uint64_t total, std::uint64_t cacheBytes, double fast,
                               double slow, std::mt19937_64& random, double jitter = 0,
                               std::uint64_t transfer = 1u << 20) {
    std::uniform_real_distribution<double> vary(1 - jitter, 1 + jitter);
    RateLog log;
    double now = 0;
    for (std::uint64_t at = 0; at < total; at += transfer) {
        const std::uint64_t fastPart = at < cacheBytes ? std::min(transfer, cacheBytes - at) : 0;
        const double seconds = (fastPart / (fast * kMB) + (transfer - fastPart) / (slow * kMB)) *
                               (jitter > 0 ? vary(random) : 1.0);
        now += seconds;
        log.add(transfer, now, seconds);
    }
    log.finish();
    return log.samples();
}

TEST(RateLogTest, SamplesCloseAfterASecondAndKeepTheLongestWrite) {
    RateLog log;
    EXPECT_FALSE(log.add(1000, 0.6, 0.6));
    const auto first = log.add(1000, 1.1, 0.5);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->bytes, 2000u);
    EXPECT_DOUBLE_EQ(first->seconds, 1.1);
    EXPECT_FALSE(log.add(500, 1.9, 0.8));
    const auto last = log.finish();
    ASSERT_TRUE(last);
    EXPECT_EQ(last->bytesBefore, 2000u);
    EXPECT_NEAR(last->seconds, 0.8, 1e-9);
    EXPECT_DOUBLE_EQ(log.longestWriteSeconds(), 0.8);
    EXPECT_EQ(log.longestWriteAt(), 2000u);
    EXPECT_FALSE(log.finish());
}

// Cards drawn at random around the edges: caches from a second's worth up to most of the
// pass, fast rates 1.5 to 8 times the rate after, at least 12 s after the cache, rates jittered
// by 3 %. The figures hold to
// 5 %. The seed is printed so that a failure can be replayed.
TEST(RateAnalysisTest, CacheSizeAndRateAfterItWithinFivePercentOnGeneratedCards) {
    const std::uint64_t seed = std::random_device{}();
    std::printf("seed %llu\n", static_cast<unsigned long long>(seed));
    std::mt19937_64 random(seed);
    for (int i = 0; i < 200; ++i) {
        const double slow = std::uniform_real_distribution<double>(3, 40)(random);
        const double fast = slow * std::uniform_real_distribution<double>(1.5, 8)(random);
        const double slowSeconds = std::uniform_real_distribution<double>(12, 60)(random);
        const double fastSeconds = std::uniform_real_distribution<double>(2, 60)(random);
        const auto cache = static_cast<std::uint64_t>(fastSeconds * fast * kMB);
        const auto total = cache + static_cast<std::uint64_t>(slowSeconds * slow * kMB);
        const auto samples = passOf(total, cache, fast, slow, random, 0.03);
        const RateFigures f = AnalyseRates(samples);
        SCOPED_TRACE("case " + std::to_string(i) + ": cache " + std::to_string(cache) + ", fast " +
                     std::to_string(fast) + ", slow " + std::to_string(slow));
        ASSERT_TRUE(f.cacheBytes);
        EXPECT_NEAR(static_cast<double>(*f.cacheBytes), static_cast<double>(cache), cache * 0.05);
        EXPECT_NEAR(f.afterCacheRate, slow, slow * 0.05);
        EXPECT_NEAR(f.fastRate, fast, fast * 0.05);
        EXPECT_EQ(f.fall, RateFall::Bytes);
        EXPECT_LT(f.worstSecondRate, slow * 1.04);
        ASSERT_TRUE(f.worstTenSecondRate);
        EXPECT_NEAR(*f.worstTenSecondRate, slow, slow * 0.05);
    }
}

TEST(RateAnalysisTest, ALoneSlowSecondInTheFastPartDoesNotMoveTheFall) {
    // 40 MB/s for 10 s with a 5 MB/s hiccup in second 3 (a busy host), then 10 MB/s.
    std::vector<RateSample> samples;
    std::uint64_t at = 0;
    for (int second = 0; second < 30; ++second) {
        const double rate = second == 3 ? 5 : (second < 10 ? 40 : 10);
        const auto bytes = static_cast<std::uint64_t>(rate * kMB);
        samples.push_back({at, bytes, static_cast<double>(second), 1.0});
        at += bytes;
    }
    const RateFigures f = AnalyseRates(samples);
    ASSERT_TRUE(f.cacheBytes);
    EXPECT_NEAR(static_cast<double>(*f.cacheBytes), samples[10].bytesBefore, 0.05 * 365 * kMB);
    EXPECT_NEAR(f.afterCacheRate, 10, 0.5);
}

TEST(RateAnalysisTest, OneRateThroughoutIsNoFall) {
    std::mt19937_64 random(1);
    const RateFigures f = AnalyseRates(passOf(200'000'000, 0, 20, 20, random, 0.03));
    EXPECT_FALSE(f.cacheBytes);
    EXPECT_EQ(f.fall, RateFall::None);
    EXPECT_NEAR(f.afterCacheRate, 20, 1);
}

TEST(RateAnalysisTest, ASlideOverTimeIsAFallThatFollowsTime) {
    // 40 MB/s for 5 s, then a rate that sinks by a tenth every 3 s.
    std::vector<RateSample> samples;
    std::uint64_t at = 0;
    for (int second = 0; second < 40; ++second) {
        const double rate = second < 5 ? 40 : 20 * std::pow(0.9, (second - 5) / 3);
        const auto bytes = static_cast<std::uint64_t>(rate * kMB);
        samples.push_back({at, bytes, static_cast<double>(second), 1.0});
        at += bytes;
    }
    const RateFigures f = AnalyseRates(samples);
    ASSERT_TRUE(f.cacheBytes);
    EXPECT_EQ(f.fall, RateFall::Time);
}

TEST(RateAnalysisTest, WorstWindowsFindADipAndAShortPassHasNoTenSecondWindow) {
    std::vector<RateSample> samples;
    std::uint64_t at = 0;
    for (int second = 0; second < 30; ++second) {
        const double rate = second == 17 ? 2 : (second >= 20 && second < 25 ? 5 : 10);
        const auto bytes = static_cast<std::uint64_t>(rate * kMB);
        samples.push_back({at, bytes, static_cast<double>(second), 1.0});
        at += bytes;
    }
    const RateFigures f = AnalyseRates(samples);
    EXPECT_NEAR(f.worstSecondRate, 2, 1e-9);
    EXPECT_EQ(f.worstSecondAt, samples[17].bytesBefore);
    ASSERT_TRUE(f.worstTenSecondRate);
    // Seconds 16 to 25 hold the dip and the five slow seconds: (2 + 5*5 + 4*10) / 10.
    EXPECT_NEAR(*f.worstTenSecondRate, 6.7, 1e-9);
    EXPECT_FALSE(AnalyseRates(std::span(samples).first(9)).worstTenSecondRate);
}

struct ClassCase {
    const char* name;
    double minimumRate;
    bool busyOk;
    std::optional<double> ceiling;
    ClassVerdict verdict;
};

TEST(CardClassTest, VerdictsForEachClass) {
    const ClassCase cases[] = {
        {"C10", 10.0, true, std::nullopt, ClassVerdict::Met},
        {"C10", 9.9, true, std::nullopt, ClassVerdict::NotMet},
        {"C10", 25.0, false, std::nullopt, ClassVerdict::NotMet}, // a busy past 250 ms
        {"U3", 28.0, true, 40.0, ClassVerdict::NotMet},
        {"U3", 28.0, true, 20.0, ClassVerdict::CannotJudge}, // a USB 2 reader
        {"U3", 31.0, true, 20.0, ClassVerdict::Met},         // measured above the ceiling
        {"V90", 40.0, true, 40.0, ClassVerdict::CannotJudge},
        {"C2", 2.0, true, 40.0, ClassVerdict::Met},
    };
    for (const ClassCase& c : cases) {
        EXPECT_EQ(JudgeClass(*ClassNamed(c.name), c.minimumRate, c.busyOk, c.ceiling), c.verdict)
            << c.name << " at " << c.minimumRate;
    }
    EXPECT_STREQ(ClassVerdictText(ClassVerdict::CannotJudge),
                 "cannot be judged through this reader");
}

TEST(CardClassTest, ClaimsComeFromTheSdStatusAndReachDownToTheLowestOfTheirKind) {
    storage::CardSsr ssr;
    ssr.speedClass = 4; // C10
    ssr.uhsGrade = 3;   // U3
    ssr.videoClass = 30;
    std::vector<std::string> names;
    for (const CardClass& claimed : ClaimedClasses(ssr)) {
        for (const CardClass& c : ClassesUpTo(claimed)) {
            names.push_back(c.name);
        }
    }
    EXPECT_EQ(names,
              (std::vector<std::string>{"C2", "C4", "C6", "C10", "U1", "U3", "V6", "V10", "V30"}));
    EXPECT_TRUE(ClaimedClasses(storage::CardSsr{}).empty());
    EXPECT_FALSE(ClassNamed("C11"));
}

TEST(CardClassTest, ApplicationClassesNeedEveryFigure) {
    const AppClass& a1 = kAppClasses[0];
    EXPECT_TRUE(MeetsAppClass(a1, 1500, 500, 10));
    EXPECT_FALSE(MeetsAppClass(a1, 1499, 500, 10));
    EXPECT_FALSE(MeetsAppClass(a1, 5000, 499, 10));
    EXPECT_FALSE(MeetsAppClass(a1, 5000, 3000, 9.9));
    EXPECT_FALSE(MeetsAppClass(kAppClasses[1], 3000, 2500, 20));
}

} // namespace
} // namespace quilvorn::engines
