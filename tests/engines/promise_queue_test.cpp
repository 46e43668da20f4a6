// Small transfers at a deeper queue: on a card that serves a known number of transfers at
// once, the deeper queue finds that many times the rate of queue depth 1 (and no more than
// queue depth 1 on a card that serves one at a time), and every byte stays as it was, also
// when a stop comes among the deeper queue's writes.

#include "engines/promise/iops_check.h"
#include "engines/promise/promise_check.h"
#include "fake_test_support.h"
#include "support/simulated_media.h"
#include "support/sysfs_tree.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>

namespace quilvorn::engines {
namespace {

using testing::MemoryDevice;
using testing::SimCardConfig;

constexpr std::uint64_t kMiB = 1ull << 20;

// A card that works on up to `lanes` transfers at once, each taking `delay`: a transfer goes to
// the lane free first and ends `delay` after that lane is free, however late its thread wakes
// (a card's queue goes on without the host). The bytes are in memory.
class LanesDevice final : public storage::BlockDevice {
public:
    using Clock = std::chrono::steady_clock;
    LanesDevice(std::uint64_t size, std::size_t lanes, std::chrono::microseconds delay)
        : m_memory(config(size)), m_freeAt(lanes, Clock::now()), m_delay(delay) {}
    std::uint64_t sizeBytes() const override { return m_memory.sizeBytes(); }
    std::uint32_t sectorSize() const override { return m_memory.sectorSize(); }
    storage::Result<std::size_t> readAt(std::uint64_t offset, std::span<std::byte> data) override {
        return served([&] { return m_memory.readAt(offset, data); });
    }
    storage::Result<std::size_t> writeAt(std::uint64_t offset,
                                         std::span<const std::byte> data) override {
        return served([&] { return m_memory.writeAt(offset, data); });
    }
    MemoryDevice& memory() { return m_memory; }

private:
    static SimCardConfig config(std::uint64_t size) {
        SimCardConfig c;
        c.advertisedBytes = size;
        return c;
    }
    template <class Move> storage::Result<std::size_t> served(Move move) {
        Clock::time_point end;
        storage::Result<std::size_t> done;
        {
            const std::lock_guard lock(m_mutex);
            const auto lane = std::min_element(m_freeAt.begin(), m_freeAt.end());
            end = *lane = std::max(*lane, Clock::now()) + m_delay;
            done = move();
        }
        std::this_thread::sleep_until(end);
        return done;
    }

    MemoryDevice m_memory;
    std::mutex m_mutex;
    std::vector<Clock::time_point> m_freeAt; // per lane
    std::chrono::microseconds m_delay;
};

struct LanesCase {
    const char* name;
    std::size_t lanes;
    int delayUs;
    unsigned depth;
};

class DeepQueueTest : public ::testing::TestWithParam<LanesCase> {};

TEST_P(DeepQueueTest, FindsWhatTheCardServesAtOnceAndLeavesEveryByte) {
    const LanesCase& c = GetParam();
    LanesDevice device(16 * kMiB, c.lanes, std::chrono::microseconds(c.delayUs));
    testing::fillDistinct(device.memory(), 13);
    const std::vector<std::byte> before = device.memory().contents();
    IopsParams params;
    params.device = &device;
    params.secondsPerKind = 0.3;
    params.sequentialBytes = 1 * kMiB;
    params.queueDepth = c.depth;
    const IopsReport report = RunIopsCheck(params);
    ASSERT_EQ(report.end, PromiseEnd::Finished) << report.error;
    ASSERT_EQ(report.queueDepth, c.depth);
    // The card's pace at queue depth 1, and with as many lanes busy as the queue fills.
    const double single = 1e6 / c.delayUs;
    const double many = single * std::min<double>(c.lanes, c.depth);
    // Never above the card's pace; below it by what a busy machine's wake-ups take.
    EXPECT_LE(report.readIops(), single * 1.05);
    EXPECT_LE(report.deepReadIops(), many * 1.05);
    EXPECT_LE(report.deepWriteIops(), many * 1.05);
    EXPECT_GE(report.deepReadIops(), many * 0.6);
    EXPECT_GE(report.deepWriteIops(), many * 0.6);
    EXPECT_TRUE(device.memory().contents() == before);
    const auto lines = DescribeIops(report, 128);
    const std::string depth = std::to_string(c.depth);
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
        return line.starts_with("Random 4 KiB writes, queue depth " + depth + ": ");
    }));
}

INSTANTIATE_TEST_SUITE_P(Cards, DeepQueueTest,
                         ::testing::Values(LanesCase{"one_at_a_time", 1, 1000, 32},
                                           LanesCase{"four_lanes", 4, 2000, 32},
                                           LanesCase{"queue_below_lanes", 8, 2000, 4}),
                         [](const ::testing::TestParamInfo<LanesCase>& param) {
                             return param.param.name;
                         });

TEST(DeepQueueStopTest, AStopAmongTheDeepWritesLeavesEveryByteAsItWas) {
    LanesDevice device(16 * kMiB, 4, std::chrono::microseconds(300));
    testing::fillDistinct(device.memory(), 17);
    const std::vector<std::byte> before = device.memory().contents();
    std::atomic<int> stop{0};
    PromiseProgress progress;
    IopsParams params;
    params.device = &device;
    params.secondsPerKind = 0.2;
    params.queueDepth = 32;
    params.stop = &stop;
    params.progress = &progress;
    std::atomic<bool> done{false};
    std::thread stopper([&] {
        // Past queue depth 1's writes (at most 0.2 s of them): among the deeper queue's.
        while (!done && !(progress.phase.load() == static_cast<int>(PromisePhase::Restoring) &&
                          progress.bytesRead.load() > 0 && progress.operations.load() > 3000)) {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        stop = 1;
    });
    const IopsReport report = RunIopsCheck(params);
    done = true;
    stopper.join();
    EXPECT_EQ(report.end, PromiseEnd::Stopped) << report.error;
    EXPECT_TRUE(device.memory().contents() == before);
}

TEST(DeepQueueLinesTest, SayWhyNoDeeperQueueRan) {
    IopsReport report;
    report.end = PromiseEnd::Finished;
    const auto has = [](const std::vector<std::string>& lines, const std::string& line) {
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    };
    EXPECT_TRUE(has(DescribeIops(report, 1),
                    "The device takes one transfer at a time: no deeper queue to measure"));
    EXPECT_TRUE(has(DescribeIops(report, 0), "How many transfers the device takes at once is not "
                                             "known here: no deeper queue measured"));
}

// The deeper queue is what the device takes, at most kDeepQueue; none where it takes one or
// says nothing.
TEST(DeepQueueLinesTest, TheDepthTheDeviceTakesAtMost32) {
    const std::pair<const char*, unsigned> cases[] = {
        {"1", 0}, {"4", 4}, {"30", 30}, {"128", 32}, {nullptr, 0}};
    for (const auto& [requests, measured] : cases) {
        SCOPED_TRACE(requests != nullptr ? requests : "none");
        testing::SysfsTree tree(
            {testing::FakeBlockDevice{"sdb", "usb", true, 2048, "Generic", "Reader", {}, {}}});
        if (requests != nullptr) {
            tree.setAttribute("sdb", "queue/nr_requests", requests);
        }
        PromiseRequest request;
        request.kind = PromiseKind::Iops;
        request.device = (tree.roots().dev / "sdb").string();
        request.roots = tree.roots();
        EXPECT_EQ(PromiseCheck(request).deepQueue(), measured);
    }
}

} // namespace
} // namespace quilvorn::engines
