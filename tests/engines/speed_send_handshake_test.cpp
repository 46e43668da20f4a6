// The sent messages of the speed worker across threads: the worker waits until the receiving
// thread has handled each message, and Stop releases a worker that waits, so that a receiver
// waiting for the worker to end never waits on a worker that waits on it.

#include "engines/speed/posting_speed_sink.h"
#include "engines/speed/send_handshake.h"
#include "speed_test_media.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>

namespace quilvorn::testing {
namespace {

using engines::SendHandshake;
using engines::SpeedMessage;
using namespace std::chrono_literals;

// Long enough for any machine to get a thread going; a wait that should end never takes it.
constexpr auto kHang = 20s;

// A send on its own thread, so that the test can watch whether it still waits.
std::future<bool> sendAsync(SendHandshake& handshake, std::uint64_t& ticket) {
    std::promise<std::uint64_t> posted;
    auto postedTicket = posted.get_future();
    auto sent = std::async(std::launch::async, [&handshake, p = std::move(posted)]() mutable {
        return handshake.send([&](std::uint64_t t) { p.set_value(t); });
    });
    ticket = postedTicket.get();
    return sent;
}

// Whether the send ended within kHang. One that did not is answered, so that the test ends.
bool endsInTime(std::future<bool>& sent, SendHandshake& handshake, std::uint64_t ticket) {
    if (sent.wait_for(kHang) == std::future_status::ready) {
        return true;
    }
    handshake.handled(ticket);
    return false;
}

TEST(SendHandshakeTest, WaitsForItsOwnTicketAndEndsOnRelease) {
    SendHandshake handshake;
    std::uint64_t first = 0;
    EXPECT_FALSE(handshake.pending());
    auto sent = sendAsync(handshake, first);
    ASSERT_EQ(sent.wait_for(50ms), std::future_status::timeout);
    EXPECT_TRUE(handshake.pending()); // the sender waits for the receiver
    handshake.handled(first);
    ASSERT_TRUE(endsInTime(sent, handshake, first));
    EXPECT_TRUE(sent.get());
    EXPECT_FALSE(handshake.pending());

    // A late answer to an earlier message does not end the wait for the next.
    std::uint64_t second = 0;
    sent = sendAsync(handshake, second);
    EXPECT_GT(second, first);
    handshake.handled(first);
    EXPECT_EQ(sent.wait_for(50ms), std::future_status::timeout);
    EXPECT_TRUE(handshake.pending());
    handshake.release();
    ASSERT_TRUE(endsInTime(sent, handshake, second));
    EXPECT_FALSE(sent.get());
    EXPECT_FALSE(handshake.pending()); // unhandled, but nobody waits for it any more

    // Released: later sends pass at once, until the next run rearms it.
    EXPECT_TRUE(handshake.released());
    EXPECT_FALSE(handshake.send([](std::uint64_t) {}));
    handshake.rearm();
    std::uint64_t third = 0;
    sent = sendAsync(handshake, third);
    EXPECT_EQ(sent.wait_for(50ms), std::future_status::timeout);
    handshake.handled(third);
    ASSERT_TRUE(endsInTime(sent, handshake, third));
    EXPECT_TRUE(sent.get());
}

// A receiver that handles the message inside post, on the sender's thread, does not block it.
TEST(SendHandshakeTest, MessageHandledWhilePostedDoesNotWait) {
    SendHandshake handshake;
    EXPECT_TRUE(handshake.send([&](std::uint64_t ticket) { handshake.handled(ticket); }));
}

// The receiving thread of the tests: the messages the worker posted, in order.
class MessageQueue {
public:
    void post(const SpeedMessage& message) {
        {
            const std::lock_guard lock(m_mutex);
            m_messages.push_back(message);
        }
        m_posted.notify_all();
    }
    // The next message, or nothing when none comes within kHang.
    std::optional<SpeedMessage> next() {
        std::unique_lock lock(m_mutex);
        if (!m_posted.wait_for(lock, kHang, [&] { return !m_messages.empty(); })) {
            return std::nullopt;
        }
        const SpeedMessage message = m_messages.front();
        m_messages.pop_front();
        return message;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_posted;
    std::deque<SpeedMessage> m_messages;
};

class SpeedSentMessagesTest : public ::testing::Test {
protected:
    SpeedSentMessagesTest()
        : m_device(medium()),
          m_sink(m_handshake, [this](const SpeedMessage& message) { m_queue.post(message); }) {
        engines::g_bStopSpeed = 0;
        fillRandom(m_device);
        m_params = memoryParams(m_device, kPositions, m_results, m_unused);
        m_params.sink = &m_sink;
    }
    ~SpeedSentMessagesTest() override { engines::g_bStopSpeed = 0; }

    static SimCardConfig medium() {
        SimCardConfig config;
        config.advertisedBytes = kPositions * kMiB;
        return config;
    }

    // The worker, started as the page starts it.
    std::future<std::uint32_t> start() {
        m_handshake.rearm();
        return std::async(std::launch::async,
                          [this] { return engines::SpeedTestThread(m_params); });
    }

    static constexpr std::uint32_t kPositions = 6;
    MemoryDevice m_device;
    SendHandshake m_handshake;
    MessageQueue m_queue;
    engines::PostingSpeedSink m_sink;
    engines::PacketResults m_results{};
    RecordingSpeedSink m_unused;
    engines::SpeedTestParams m_params;
};

// While a message waits to be handled the worker stands still: the results its handler reads
// are those of the message, and nothing later.
TEST_F(SpeedSentMessagesTest, WorkerWaitsUntilEachMessageIsHandled) {
    auto worker = start();
    std::size_t packets = 0;
    std::size_t positions = 0;
    for (;;) {
        const auto message = m_queue.next();
        ASSERT_TRUE(message) << "the worker sent nothing more";
        if (message->kind == SpeedMessage::Kind::Done) {
            EXPECT_EQ(message->wParam, 0u);
            m_handshake.handled(message->ticket);
            break;
        }
        // Time for a worker that did not wait to run ahead.
        std::this_thread::sleep_for(5ms);
        if (message->lParam == engines::kSpeedProgressPacket) {
            ++packets;
            for (std::size_t i = 0; i < m_results.size(); ++i) {
                EXPECT_EQ(m_results[i] > 0, i < 2 * packets) << "size " << packets << ": " << i;
            }
        } else {
            ++positions;
            for (std::size_t p = 0; p < kPositions; ++p) {
                EXPECT_EQ(m_params.rangeWrite[p] > 0, p < positions) << positions << ": " << p;
            }
        }
        m_handshake.handled(message->ticket);
    }
    ASSERT_EQ(worker.wait_for(kHang), std::future_status::ready);
    EXPECT_EQ(worker.get(), 0u);
    EXPECT_EQ(packets, engines::kPacketSizeCount);
    EXPECT_EQ(positions, kPositions);
}

// Stop while the worker waits in a message: the worker is released, ends at its next check
// point without writing another result, and its last message is WM_SPEED_DONE with code 0. The
// receiver waits for the worker first and handles the pending messages afterwards, as the page
// does after Stop.
struct StopCase {
    const char* name;
    std::uint32_t which; // the kind of progress message the worker waits in
    std::size_t nth;     // and which one of that kind (1-based)
};

void PrintTo(const StopCase& c, std::ostream* os) {
    *os << c.name;
}

class SpeedStopWhileWaitingTest : public SpeedSentMessagesTest,
                                  public ::testing::WithParamInterface<StopCase> {};

TEST_P(SpeedStopWhileWaitingTest, StopReleasesTheWorkerAndNothingMoreIsWritten) {
    const auto& c = GetParam();
    const auto before = contentHash(m_device.contents());
    auto worker = start();
    std::size_t seen = 0;
    std::optional<SpeedMessage> pending;
    while (!pending) {
        const auto message = m_queue.next();
        ASSERT_TRUE(message) << "the worker sent nothing more";
        ASSERT_EQ(message->kind, SpeedMessage::Kind::Progress);
        if (message->lParam == c.which && ++seen == c.nth) {
            pending = message;
        } else {
            m_handshake.handled(message->ticket);
        }
    }
    const auto results = m_results;
    const auto rangeRead = m_params.rangeRead;
    const auto rangeWrite = m_params.rangeWrite;

    engines::RequestSpeedStop(&m_handshake);

    const auto ended = worker.wait_for(kHang);
    if (ended != std::future_status::ready) {
        // Let the worker go and answer its end, so that the test can end.
        m_handshake.handled(pending->ticket);
        if (const auto done = m_queue.next()) {
            m_handshake.handled(done->ticket);
        }
    }
    ASSERT_EQ(ended, std::future_status::ready) << "Stop did not release the waiting worker";
    EXPECT_EQ(worker.get(), 0u);
    EXPECT_EQ(m_results, results);
    EXPECT_EQ(m_params.rangeRead, rangeRead);
    EXPECT_EQ(m_params.rangeWrite, rangeWrite);
    EXPECT_EQ(contentHash(m_device.contents()), before);
    // The pending message is handled late, then the end arrives.
    m_handshake.handled(pending->ticket);
    const auto last = m_queue.next();
    ASSERT_TRUE(last);
    EXPECT_EQ(last->kind, SpeedMessage::Kind::Done);
    EXPECT_EQ(last->wParam, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Messages, SpeedStopWhileWaitingTest,
    ::testing::Values(StopCase{"InTheThirdPacketSize", engines::kSpeedProgressPacket, 3},
                      StopCase{"InTheSecondRangePosition", engines::kSpeedProgressRange, 2}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

} // namespace
} // namespace quilvorn::testing
