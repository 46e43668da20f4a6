// The watch that tells of a card that stopped answering: it speaks once after the limit of
// silence, not while transfers complete, and again only after the card answered in between.

#include "engines/stall_watch.h"

#include <atomic>
#include <gtest/gtest.h>
#include <thread>

namespace quilvorn::testing {
namespace {

using namespace std::chrono_literals;

TEST(StallWatch, SpeaksOnceAfterTheLimitAndAgainOnlyAfterProgress) {
    std::atomic<std::uint64_t> transfers{0};
    std::atomic<int> stalls{0};
    {
        engines::StallWatch watch([&] { return transfers.load(); }, 100ms, [&] { ++stalls; });

        // Transfers that keep completing: no word, however long it runs.
        for (int i = 0; i < 30; ++i) {
            ++transfers;
            std::this_thread::sleep_for(10ms);
        }
        EXPECT_EQ(stalls.load(), 0);

        // Silence: one word, not one per check.
        std::this_thread::sleep_for(400ms);
        EXPECT_EQ(stalls.load(), 1);

        // The card answers, then falls silent again.
        ++transfers;
        std::this_thread::sleep_for(400ms);
        EXPECT_EQ(stalls.load(), 2);
    }
    // Gone with its scope: nothing after.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(stalls.load(), 2);
}

// A run that is held (paused, or waiting for a question) asks nothing of the card: however long
// it stands, that is no silence, and once let go the limit counts from then.
TEST(StallWatch, HeldTimeIsNoSilence) {
    std::atomic<bool> held{true};
    std::atomic<int> stalls{0};
    engines::StallWatch watch([] { return std::uint64_t{7}; }, 300ms, [&] { ++stalls; },
                              [&] { return held.load(); });

    std::this_thread::sleep_for(700ms);
    EXPECT_EQ(stalls.load(), 0);

    held = false;
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(stalls.load(), 0); // not at once: the limit starts when it is let go
    std::this_thread::sleep_for(700ms);
    EXPECT_EQ(stalls.load(), 1);
}

} // namespace
} // namespace quilvorn::testing
