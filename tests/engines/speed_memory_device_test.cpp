// The speed engine on the in-memory device: what a whole run moves and leaves behind, counted
// transfer by transfer.

#include "engines/speed/speed_engine.h"
#include "speed_test_media.h"

#include <algorithm>
#include <cerrno>
#include <gtest/gtest.h>

namespace quilvorn::testing {
namespace {

using engines::g_bStopSpeed;

class SpeedMemoryDeviceTest : public ::testing::Test {
protected:
    void SetUp() override { g_bStopSpeed = 0; }
    void TearDown() override { g_bStopSpeed = 0; }

    engines::PacketResults m_results{};
    RecordingSpeedSink m_sink;
};

// Every pass moves its packets in TransfersPerPass transfers (512 KiB and more: one), the range
// test one read and one write per MiB; the read passes run on read-only handles, and the write
// passes put back exactly what the reads found.
TEST_F(SpeedMemoryDeviceTest, DirectRunMovesEachPacketOnceAndPutsEveryByteBack) {
    SimCardConfig config;
    config.advertisedBytes = 8 * kMiB;
    MemoryDevice device(config);
    fillRandom(device);
    const auto before = contentHash(device.contents());
    auto params = memoryParams(device, 8, m_results, m_sink);

    EXPECT_EQ(engines::SpeedTestThread(params), 0u);

    EXPECT_EQ(contentHash(device.contents()), before);
    std::uint64_t packetTransfers = 0;
    for (const auto& size : engines::kPacketSizes) {
        packetTransfers += engines::TransfersPerPass(size.bytes);
    }
    EXPECT_EQ(packetTransfers, 130u);
    EXPECT_EQ(device.readCalls(), packetTransfers + 8);
    EXPECT_EQ(device.writeCalls(), packetTransfers + 8);
    EXPECT_TRUE(std::all_of(m_results.begin(), m_results.end(), [](double r) { return r > 0; }));
    ASSERT_EQ(params.rangeWrite.size(), 8u);
    EXPECT_TRUE(std::all_of(params.rangeWrite.begin(), params.rangeWrite.end(),
                            [](double r) { return r > 0; }));
}

// Direct mode opens the device once, for writing, and holds it for every pass and the range
// test; an open that fails ends the test with its errno before anything is measured.
TEST_F(SpeedMemoryDeviceTest, OpenThatFailsEndsTheTest) {
    SimCardConfig config;
    config.advertisedBytes = 4 * kMiB;
    MemoryDevice device(config);
    for (const int failingOpen : {1, 0}) {
        SCOPED_TRACE(failingOpen);
        m_results = {};
        m_sink.events.clear();
        auto params = memoryParams(device, 4, m_results, m_sink);
        params.rangeRead = {9.0};
        int opens = 0;
        std::vector<storage::AccessMode> modes;
        params.openDevice = [&, inner = params.openDevice](storage::AccessMode mode)
            -> storage::Result<std::unique_ptr<storage::BlockDevice>> {
            modes.push_back(mode);
            if (++opens == failingOpen) {
                return storage::fail(EACCES, storage::IoOp::Open);
            }
            return inner(mode);
        };

        const auto code = engines::SpeedTestThread(params);

        const bool failed = failingOpen == 1;
        EXPECT_EQ(code, failed ? static_cast<std::uint32_t>(EACCES) : 0u);
        EXPECT_EQ(modes, std::vector<storage::AccessMode>{storage::AccessMode::ReadWrite});
        EXPECT_EQ(m_results[0] > 0, !failed);
        EXPECT_EQ(m_results[19] > 0, !failed);
        EXPECT_EQ(params.rangeRead.size(), failed ? 1u : 4u);
        EXPECT_EQ(m_sink.doneCount(), 1u);
    }
}

// A card pulled during the test (its size drops to 0, reads past the end move nothing, writes
// there fail) ends the test with ENOMEDIUM, in a packet pass as in the range test.
TEST_F(SpeedMemoryDeviceTest, MediumThatGoesAwayEndsTheTestAsRemoved) {
    struct Case {
        const char* where;
        std::uint64_t transfersBefore; // the packet test makes 260, the range test 16 more
    };
    for (const Case c : {Case{"first read pass", 3}, Case{"a packet write pass", 70},
                         Case{"a range read", 262}, Case{"a range write-back", 265}}) {
        SCOPED_TRACE(c.where);
        SimCardConfig config;
        config.advertisedBytes = 8 * kMiB;
        MemoryDevice device(config);
        m_results = {};
        m_sink.events.clear();
        auto params = memoryParams(device, 8, m_results, m_sink);
        device.shrinkAfter(c.transfersBefore, 0);

        EXPECT_EQ(engines::SpeedTestThread(params), static_cast<std::uint32_t>(ENOMEDIUM));
        ASSERT_EQ(m_sink.doneCount(), 1u);
        EXPECT_EQ(m_sink.events.back().a, static_cast<std::uint32_t>(ENOMEDIUM));
    }
}

} // namespace
} // namespace quilvorn::testing
