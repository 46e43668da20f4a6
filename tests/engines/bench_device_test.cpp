// A bench of simulated cards through the kernel, all at once: each row gets its own verdict,
// and a card that is fake, bad, frozen or pulled changes nothing for the others.

#include "../cli/card_freeze.h"
#include "engines/bench/bench_card.h"
#include "storage/units.h"
#include "support/simulated_media.h"

#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <thread>

namespace quilvorn::testing {
namespace {

using engines::BenchTest;
using engines::BenchVerdict;

using storage::kMiB;

// Keeps each card's final result under its row index and drops the progress lines. The cards of a
// bench share one sink and run at the same time, so the map is written under the mutex; it is read
// without it only after the cards are joined.
class CollectingSink final : public engines::BenchSink {
public:
    void onLine(std::size_t, engines::BenchLineKind, const std::string&) override {}
    void onEnded(std::size_t index, const engines::BenchCardResult& result) override {
        std::lock_guard lock(m_mutex);
        results[index] = result;
    }
    std::map<std::size_t, engines::BenchCardResult> results;

private:
    std::mutex m_mutex;
};

enum class Fault { None, Freeze, Remove };

// One row of the bench: the card to simulate, the test to run on it, the fault to inject while it
// runs and the verdict that must come out.
struct BenchCase {
    const char* name;
    BenchTest test;
    SimCardConfig card;
    Fault fault;
    BenchVerdict expected;
};

// A realMiB of 0 stands for a card that is as large as it says, not for an empty one: card(64) is
// expected to pass with 64 MiB found real. Likewise only the rows that need a slow card give a
// bandwidth.
SimCardConfig card(std::uint64_t mib, std::uint64_t realMiB = 0, std::uint64_t bandwidth = 0) {
    SimCardConfig c;
    c.advertisedBytes = mib * kMiB;
    c.realBytes = realMiB * kMiB;
    c.bandwidthBytesPerSecond = bandwidth;
    return c;
}

// The card fails reads in the 4096 bytes from badAt, which is eight sectors of 512 bytes. badAt is
// a byte offset, while mib is in MiB.
SimCardConfig badCard(std::uint64_t mib, std::uint64_t badAt) {
    SimCardConfig c = card(mib);
    c.readErrors = {{badAt, badAt + 4096}};
    return c;
}

// Runs the cases as one bench, the faults done to their cards once their test is under way.
std::map<std::size_t, engines::BenchCardResult> runBench(const std::vector<BenchCase>& cases) {
    // Declared before the bench so that it is destroyed after it: the simulated devices outlive
    // the BenchCard objects that test them.
    std::vector<SimulatedCard> cards;
    for (const auto& c : cases) {
        std::string why;
        auto made = SimulatedCard::create(c.card, &why);
        if (!made) {
            ADD_FAILURE() << c.name << ": " << why;
            return {};
        }
        cards.push_back(std::move(*made));
    }
    CollectingSink sink;
    std::vector<std::unique_ptr<engines::BenchCard>> bench;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        engines::BenchCardRequest request;
        request.index = i;
        request.device = cards[i].devicePath();
        request.test = cases[i].test;
        // Well under the 3 seconds a frozen card stays frozen, so the silence is noticed before
        // the card answers again.
        request.silenceLimit = std::chrono::milliseconds(700);
        bench.push_back(std::make_unique<engines::BenchCard>(request, sink));
    }
    // Cards start only once the whole vector is built, and it does not change afterwards, so the
    // fault threads can index it while the tests run.
    for (auto& card : bench) {
        card->start();
    }
    // Held by pointer because the threads keep the address of their CardFreeze, which must not
    // move when this vector grows.
    std::vector<std::unique_ptr<CardFreeze>> freezes;
    std::vector<std::thread> faults;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        if (cases[i].fault == Fault::None) {
            continue;
        }
        freezes.push_back(std::make_unique<CardFreeze>(cards[i].serverPid()));
        // The index and the freeze pointer are captured by value, since both change with the next
        // turn of the loop. The wait also ends when the card's test has ended, or a test that
        // stopped before 2 MiB would leave this thread waiting forever. At 8,000,000 bytes a
        // second, 2 MiB take about 0.26 s and one pass over 64 MiB about 8.4 s, so the fault lands
        // in the middle of the work.
        faults.emplace_back([&, i, freeze = freezes.back().get()] {
            // Once the test itself has moved some data.
            while (bench[i]->snapshot().bytesMoved < 2 * kMiB && !bench[i]->snapshot().ended) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            if (cases[i].fault == Fault::Freeze) {
                freeze->freezeFor(std::chrono::seconds(3));
            } else {
                EXPECT_EQ(cards[i].resize(0), "");
            }
        });
    }
    for (auto& card : bench) {
        card->join();
    }
    // The fault threads refer to the cards, the bench and the cases, so they have to finish before
    // this function returns and destroys its locals.
    for (auto& thread : faults) {
        thread.join();
    }
    return sink.results;
}

// Compares each row's result with its case. A failed ASSERT leaves only this function, not the
// test that called it.
void checkVerdicts(const std::vector<BenchCase>& cases,
                   const std::map<std::size_t, engines::BenchCardResult>& results) {
    ASSERT_EQ(results.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& r = results.at(i);
        // Comparing the names rather than the enum values makes a mismatch readable in the test
        // output.
        EXPECT_EQ(engines::BenchVerdictName(r.verdict),
                  std::string(engines::BenchVerdictName(cases[i].expected)))
            << cases[i].name << ": " << r.summary;
        EXPECT_FALSE(r.summary.empty()) << cases[i].name;
        // A fake card must also have its real size found to within one MiB: for a card with 16 MiB
        // real, anything from 15 to 17 MiB is accepted.
        if (cases[i].expected == BenchVerdict::Fake) {
            ASSERT_TRUE(r.realBytes) << cases[i].name;
            EXPECT_NEAR(static_cast<double>(*r.realBytes),
                        static_cast<double>(cases[i].card.realBytes), static_cast<double>(kMiB))
                << cases[i].name;
        }
    }
}

TEST(BenchDevice, EachCardGetsItsOwnVerdict) {
    if (const auto why = deviceFixturesUnavailableReason(); !why.empty()) {
        GTEST_SKIP() << why;
    }
    const std::vector<BenchCase> cases = {
        {"good, capacity check", BenchTest::FakeCheck, card(64), Fault::None, BenchVerdict::Passed},
        {"good, diagnose", BenchTest::Diagnose, card(32), Fault::None, BenchVerdict::Passed},
        {"fake, capacity check", BenchTest::FakeCheck, card(64, 16), Fault::None,
         BenchVerdict::Fake},
        {"fake, diagnose", BenchTest::Diagnose, card(32, 8), Fault::None, BenchVerdict::Fake},
        {"bad sectors, diagnose", BenchTest::Diagnose, badCard(32, 20 * kMiB), Fault::None,
         BenchVerdict::Bad},
        {"frozen, diagnose", BenchTest::Diagnose, card(64, 0, 8'000'000), Fault::Freeze,
         BenchVerdict::Silent},
        {"removed mid-run, diagnose", BenchTest::Diagnose, card(64, 0, 8'000'000), Fault::Remove,
         BenchVerdict::Removed},
    };
    const auto results = runBench(cases);
    checkVerdicts(cases, results);
    // The good cards' results are those of a card tested alone: every byte tested.
    ASSERT_EQ(results.size(), cases.size());
    EXPECT_EQ(results.at(1).errors, 0u);
    // The diagnosis goes over the card twice, so a 32 MiB card has to account for 64 MiB moved.
    EXPECT_EQ(results.at(1).bytesMoved, 2 * 32 * kMiB);
    ASSERT_TRUE(results.at(0).fakeCheck);
    EXPECT_EQ(results.at(0).fakeCheck->realBytes, 64 * kMiB);
}

// Cards drawn at random: sound, fake with a real size anywhere up to a MiB below what they
// say, or with a bad patch near either end; the seed is printed to replay a failure.
TEST(BenchDevice, GeneratedCardsGetTheirVerdicts) {
    if (const auto why = deviceFixturesUnavailableReason(); !why.empty()) {
        GTEST_SKIP() << why;
    }
    const auto seed = std::random_device{}();
    std::mt19937 random(seed);
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::cout << "seed " << seed << "\n";
    std::vector<BenchCase> cases;
    for (int i = 0; i < 4; ++i) {
        const std::uint64_t mib = std::uniform_int_distribution<std::uint64_t>(16, 48)(random);
        const BenchTest test = random() % 2 ? BenchTest::Diagnose : BenchTest::FakeCheck;
        switch (random() % 3) {
        case 0:
            cases.push_back({"sound", test, card(mib), Fault::None, BenchVerdict::Passed});
            break;
        case 1: {
            // About half of the fake cards get the smallest shortfall, one MiB. The others are
            // spread evenly: a 48 MiB card can have any real size from 4 to 47 MiB.
            const std::uint64_t real =
                random() % 2 ? mib - 1
                             : std::uniform_int_distribution<std::uint64_t>(4, mib - 1)(random);
            cases.push_back({"fake", test, card(mib, real), Fault::None, BenchVerdict::Fake});
            break;
        }
        default: {
            // Only the diagnosis reads every sector.
            const std::uint64_t sectors = mib * kMiB / 512;
            // The patch starts in the first 64 sectors or ends within 63 sectors of the card's
            // end. On a 16 MiB card, 32768 sectors, the late start lies between 32697 and 32760,
            // and the 8 is the patch's own length, which keeps it on the card.
            const std::uint64_t at = random() % 2 ? random() % 64 : sectors - 8 - random() % 64;
            cases.push_back({"bad", BenchTest::Diagnose, badCard(mib, at * 512), Fault::None,
                             BenchVerdict::Bad});
            break;
        }
        }
    }
    // Printed before the run, so the drawn cards are known even if the bench never returns. Sound
    // and bad cards show a real size of 0 here, the default of card().
    for (const auto& c : cases) {
        std::cout << c.name << " " << engines::BenchTestName(c.test) << " "
                  << c.card.advertisedBytes / kMiB << " MiB, real " << c.card.realBytes / kMiB
                  << " MiB\n";
    }
    checkVerdicts(cases, runBench(cases));
}

} // namespace
} // namespace quilvorn::testing
