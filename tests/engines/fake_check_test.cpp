// The capacity check on simulated fakes in memory: the verdict and the real capacity for every
// kind of fake, and the user's data as it was afterwards.

#include "engines/fake/fake_check.h"
#include "engines/fake/fake_texts.h"
#include "fake_test_support.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <iostream>
#include <random>

namespace quilvorn::testing {
namespace {

using engines::FakeVerdict;

class FakeVerdictTest : public ::testing::TestWithParam<FakeCase> {};

TEST_P(FakeVerdictTest, NamesTheRealCapacityAndPutsTheDataBack) {
    const FakeCase& c = GetParam();
    if (c.knownWrong != nullptr) {
        GTEST_SKIP() << "known wrong verdict: " << c.knownWrong;
    }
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
    params.sizes = c.sizes;

    const engines::FakeCheckReport report = engines::RunFakeCheck(params);

    ASSERT_EQ(report.end, engines::FakeCheckEnd::Finished) << report.error;
    EXPECT_EQ(report.verdict, c.verdict) << engines::DescribeVerdict(report) << "\n"
                                         << ::testing::PrintToString(report.notes);
    EXPECT_LE(report.realBytes > c.realBytes ? report.realBytes - c.realBytes
                                             : c.realBytes - report.realBytes,
              kMiBytes)
        << engines::DescribeVerdict(report) << "\n"
        << ::testing::PrintToString(report.notes);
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
        if (c.knownWrong != nullptr) {
            continue; // skipped, and said so, in the table above
        }
        SCOPED_TRACE(c.name);
        MemoryDevice device(c.card);
        engines::FakeCheckParams params;
        params.device = &device;
        params.destructive = true;
        params.sizes = c.sizes;

        const engines::FakeCheckReport report = engines::RunFakeCheck(params);

        ASSERT_EQ(report.end, engines::FakeCheckEnd::Finished) << report.error;
        EXPECT_EQ(report.verdict, c.verdict) << engines::DescribeVerdict(report);
        EXPECT_NEAR(static_cast<double>(report.realBytes), static_cast<double>(c.realBytes),
                    static_cast<double>(kMiBytes))
            << ::testing::PrintToString(report.notes);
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

// A loss that no write cache can explain (the last sector written lost its stamp at once, or
// every transfer from the end on failed) settles the end without writing elsewhere: the check
// writes little more than its stamps. Where a cache answers, the first look settles nothing.
TEST(FakeCheckTest, ALossThatShowsAtOnceIsNarrowedDownWithoutFlushing) {
    struct Case {
        const char* card; // a case of the verdict table
        bool atOnce;
    };
    const Case cases[] = {
        {"LimboZeros", true},           {"LimboGarbage", true},
        {"LimboReadErrors", true},      {"IoErrorTail", true},
        {"BadLastMiB", true},           {"BadLastSector", true},
        {"LimboCached", false},         {"LimboDroppedCacheFewMiB", false},
        {"BadRangeInTheMiddle", false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.card);
        const FakeCase& c =
            *std::find_if(FakeCases().begin(), FakeCases().end(),
                          [&](const FakeCase& f) { return f.name == std::string(k.card); });
        MemoryDevice device(c.card);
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
        const bool quick = std::any_of(report.notes.begin(), report.notes.end(), [](auto& n) {
            return n.find("narrowed down the end without writing elsewhere") != std::string::npos;
        });
        EXPECT_EQ(quick, k.atOnce) << ::testing::PrintToString(report.notes);
        if (k.atOnce) {
            // Stamps and putting them back: a few hundred sectors; the end to the sector.
            EXPECT_LT(report.bytesWritten, kMiBytes);
            EXPECT_EQ(report.realBytes, c.realBytes);
        }
        EXPECT_EQ(readBackHash(device), before);
    }
}

// Where the first look's last stamp, written last, was lost at once, no write cache answers:
// the samples read back at once are settled, and nothing is written elsewhere (no band where
// samples already share storage). A chain behind a cache still goes through the settling.
TEST(FakeCheckTest, WithoutACacheStampsAreReadBackAtOnce) {
    struct Case {
        const char* name;
        SimCardConfig card;
        std::uint64_t realBytes;
        bool atOnce;
    };
    constexpr std::uint64_t kMiB = kMiBytes;
    const Case cases[] = {
        {"chain", withMask(fakeCard(128, 40 * kMiB, FakeKind::Chain), 64 * kMiB), 40 * kMiB, true},
        {"chain of few MiB", withMask(fakeCard(64, 3 * kMiB, FakeKind::Chain), 32 * kMiB), 3 * kMiB,
         true},
        {"chain losing its last sectors",
         withMask(fakeCard(128, 64 * kMiB - 8192, FakeKind::Chain, LimboReadBack::Garbage),
                  64 * kMiB),
         64 * kMiB - 8192, true},
        {"chain behind a cache",
         withCache(withMask(fakeCard(64, 24 * kMiB, FakeKind::Chain), 32 * kMiB), 2 * kMiB),
         24 * kMiB, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MemoryDevice device(c.card);
        fillDistinct(device);
        const std::uint64_t before = readBackHash(device);
        JournalDirectory journals;
        engines::FakeCheckParams params;
        params.device = &device;
        params.journalDirectory = journals.path();

        const engines::FakeCheckReport report = engines::RunFakeCheck(params);

        ASSERT_EQ(report.end, engines::FakeCheckEnd::Finished) << report.error;
        EXPECT_EQ(report.verdict, FakeVerdict::Fake) << engines::DescribeVerdict(report);
        EXPECT_EQ(report.kind, engines::FakeKindSeen::Chain) << engines::DescribeVerdict(report);
        EXPECT_EQ(report.realBytes, c.realBytes) << engines::DescribeVerdict(report);
        const bool atOnce = std::find(report.notes.begin(), report.notes.end(),
                                      engines::DescribeNoCache()) != report.notes.end();
        EXPECT_EQ(atOnce, c.atOnce) << ::testing::PrintToString(report.notes);
        if (c.atOnce) {
            // Stamps and a band of 8 MiB, and putting them back: no flush of 64 MiB.
            EXPECT_LT(report.bytesWritten, 32 * kMiB);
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
        {"Chain", engines::FakePhase::FindingPeriod},
        {"Chain", engines::FakePhase::FindingEnd},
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

// A card that takes no write, or is pulled during the check, gets no verdict: the check says
// what happened, and counts no bytes it did not write.
TEST(FakeCheckTest, SaysWhenTheCardTakesNoWriteOrIsPulled) {
    struct Case {
        const char* name;
        SimCardConfig card;
        std::uint64_t pullAfter; // transfers; 0: never
        const char* error;
    };
    SimCardConfig locked = fakeCard(64, 0, FakeKind::Wrap);
    locked.writeErrors.push_back({0, locked.advertisedBytes});
    const Case cases[] = {
        {"every write fails", locked, 0, "write-protected"},
        {"pulled while stamping", fakeCard(64, 0, FakeKind::Wrap), 40, "removed"},
        {"pulled while narrowing", fakeCard(64, 30 * kMiBytes, FakeKind::Limbo), 90, "removed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MemoryDevice device(c.card);
        fillDistinct(device);
        const std::uint64_t before = readBackHash(device);
        if (c.pullAfter != 0) {
            device.shrinkAfter(c.pullAfter);
        }
        JournalDirectory journals;
        engines::FakeCheckParams params;
        params.device = &device;
        params.journalDirectory = journals.path();

        const engines::FakeCheckReport report = engines::RunFakeCheck(params);

        EXPECT_EQ(report.end, engines::FakeCheckEnd::Failed);
        EXPECT_FALSE(report.judged);
        EXPECT_NE(report.error.find(c.error), std::string::npos) << report.error;
        if (c.pullAfter == 0) {
            EXPECT_EQ(report.bytesWritten, 0u);
            EXPECT_EQ(readBackHash(device), before);
            EXPECT_EQ(journals.files(), 0u);
        }
    }
}

// Cards drawn at random around the edges: fakes of every kind whose real size is a few MiB or
// near the advertised size, odd sizes, caches of each kind, windows narrower than the distance
// between samples, genuine cards whose last places fail.
void CheckGeneratedCards(std::uint64_t seed) {
    constexpr std::uint64_t kMiB = kMiBytes;
    std::cout << "[ seed     ] QUILVORN_FAKE_SEED=" << seed << "\n";
    ::testing::Test::RecordProperty("seed", std::to_string(seed));
    std::mt19937_64 random(seed);
    auto draw = [&](std::uint64_t low, std::uint64_t high) {
        return std::uniform_int_distribution<std::uint64_t>(low, high)(random);
    };
    constexpr int kCards = 14;
    for (int i = 0; i < kCards; ++i) {
        const std::uint64_t advertised = draw(48, 256) * kMiB;
        // Fakes hold at most seven eighths of what they claim; sizes on whole sectors.
        const std::uint64_t real =
            (draw(0, 3) == 0 ? draw(2 * kMiB, 6 * kMiB) : draw(2 * kMiB, advertised / 8 * 7)) /
            512 * 512;
        const auto readBack = static_cast<LimboReadBack>(draw(0, 3));
        SimCardConfig card;
        FakeVerdict verdict = FakeVerdict::Fake;
        std::uint64_t expected = real;
        std::string name;
        switch (draw(0, 6)) {
        case 0: { // genuine, perhaps with a failing end
            card = fakeCard(advertised / kMiB, 0, FakeKind::Wrap);
            expected = advertised;
            verdict = FakeVerdict::Genuine;
            name = "genuine";
            if (draw(0, 1) == 1) {
                const std::uint64_t bad = draw(1, 2 * kMiB / 512) * 512;
                card = withBadRange(card, advertised - bad, advertised);
                expected = advertised - bad;
                verdict = FakeVerdict::Damaged;
                name += " with its last " + std::to_string(bad) + " bytes bad";
            }
            break;
        }
        case 1:
            card = fakeCard(advertised / kMiB, real, FakeKind::Wrap);
            name = "wrap";
            break;
        case 2: {
            card = fakeCard(advertised / kMiB, real, FakeKind::Limbo, readBack);
            name = std::string("limbo ") + ReadBackName(readBack);
            if (draw(0, 2) != 0) {
                const auto kind = static_cast<CacheKind>(draw(0, 2));
                std::uint64_t cache = draw(1, 40) * kMiB / 2;
                if (kind == CacheKind::Loose) {
                    // A loose cache larger than the storage keeps what was written to the
                    // addresses above the storage whose slots no stored address shares, for as
                    // long as the card has power: no write tells that from storage.
                    cache = std::min(cache, real);
                }
                card = withCache(card, cache, kind);
                name += std::string(" cache ") + CacheKindName(kind) + " " + std::to_string(cache);
            }
            break;
        }
        case 3: {
            const std::uint64_t window = std::min(real / (64 * 1024), draw(1, 512)) * 64 * 1024;
            card = withWindow(fakeCard(advertised / kMiB, real / 4096 * 4096, FakeKind::Window),
                              std::max<std::uint64_t>(window, 64 * 1024));
            expected = real / 4096 * 4096;
            name = "window " + std::to_string(card.windowBytes);
            break;
        }
        case 4: {
            std::uint64_t mask = 1;
            while (mask < real) {
                mask *= 2;
            }
            if (mask >= advertised) {
                mask = real; // the mask's only power of two is the card: a wrap at the real end
                card = fakeCard(advertised / kMiB, real, FakeKind::Wrap);
                name = "wrap";
                break;
            }
            card = withMask(fakeCard(advertised / kMiB, real, FakeKind::Chain, readBack), mask);
            name = "chain mask " + std::to_string(mask);
            break;
        }
        default:
            card = fakeCard(advertised / kMiB, real, FakeKind::ErrorTail);
            name = "error tail";
            break;
        }
        SCOPED_TRACE("card " + std::to_string(i) + ": " + name + ", advertised " +
                     std::to_string(advertised) + ", real " + std::to_string(card.realBytes) +
                     ", seed " + std::to_string(seed));
        MemoryDevice device(card);
        fillDistinct(device, seed + i);
        const std::uint64_t before = readBackHash(device);
        JournalDirectory journals;
        engines::FakeCheckParams params;
        params.device = &device;
        params.journalDirectory = journals.path();
        params.salt = seed * 131 + i + 1;

        const engines::FakeCheckReport report = engines::RunFakeCheck(params);

        ASSERT_EQ(report.end, engines::FakeCheckEnd::Finished) << report.error;
        std::string seen = engines::DescribeVerdict(report);
        for (const engines::FakeEvidence& evidence : report.evidence) {
            seen += "\n  " + engines::DescribeEvidence(evidence);
        }
        seen += "\n" + ::testing::PrintToString(report.notes);
        EXPECT_EQ(report.verdict, verdict) << seen;
        EXPECT_LE(report.realBytes > expected ? report.realBytes - expected
                                              : expected - report.realBytes,
                  kMiBytes)
            << seen;
        if (card.writeCacheBytes == 0 || card.writeCacheKind != CacheKind::Loose) {
            EXPECT_EQ(readBackHash(device), before); // a loose cache reads back what it last took
        }
    }
}

// Seeds that once found a wrong verdict, and a few more, so that a run gives the same result
// every time. QUILVORN_FAKE_SEED=N replays seed N alone; QUILVORN_FAKE_SEED=random draws a new
// one, printed.
std::vector<std::uint64_t> GeneratedSeeds() {
    const char* chosen = std::getenv("QUILVORN_FAKE_SEED");
    if (chosen == nullptr || *chosen == '\0') {
        return {142957205, 4130520088, 560147784,  2264651310, 2657682312,
                766186704, 1402693006, 2698497429, 2359856124, 2294853199};
    }
    if (std::string(chosen) == "random") {
        return {std::random_device{}()};
    }
    return {std::strtoull(chosen, nullptr, 10)};
}

TEST(FakeCheckTest, GeneratedCardsGetTheRightVerdict) {
    for (const std::uint64_t seed : GeneratedSeeds()) {
        SCOPED_TRACE("QUILVORN_FAKE_SEED=" + std::to_string(seed));
        CheckGeneratedCards(seed);
    }
}

} // namespace
} // namespace quilvorn::testing
