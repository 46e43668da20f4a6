// The engine over real block devices (RawDevice, O_DIRECT): a loop device and the simulated
// card, whose faults come from a FUSE file beneath the loop device.

#include "diag_test_support.h"
#include "storage/raw_device.h"
#include "support/simulated_media.h"

#include <atomic>
#include <gtest/gtest.h>

namespace quilvorn::testing {
namespace {

using namespace engines;

// 4 MiB, or 8192 sectors of 512 bytes, which leaves room for the highest faulty sector used below,
// 6000.
constexpr std::uint64_t kMediumBytes = 4u << 20;

// Runs each test in both modes of the engine; the parameter goes into QuickTest, 0 for sector by
// sector and 1 for blocks.
class DiagOnDevices : public ::testing::TestWithParam<int> {
protected:
    void SetUp() override {
        // The stop flag is global, so it is cleared here, or a stop left set by an earlier test
        // could carry over into this one.
        g_bStopTest = 0;
        const std::string why = deviceFixturesUnavailableReason();
        if (!why.empty()) {
            GTEST_SKIP() << why;
        }
        options.QuickTest = GetParam();
        // The run must go on past a fault, as the card test expects several errors followed by
        // Finished.
        options.StopAtError = 0;
    }

    DiagJob job(storage::BlockDevice& device) { return WholeDeviceJob(device, options, 0xC3); }

    TestOptions options;
};

TEST_P(DiagOnDevices, CleanLoopDevicePasses) {
    std::string why;
    auto loop = LoopDevice::create(kMediumBytes, &why, "/dev/shm");
    QUILVORN_SKIP_UNLESS(loop, why);
    auto device =
        storage::RawDevice::open(loop->devicePath(), storage::AccessMode::ReadWrite, true);
    ASSERT_TRUE(device) << device.error().message();
    // Without direct access the reads could be answered from the page cache and never reach the
    // device.
    ASSERT_TRUE(device->isDirect());
    DiagJob j = job(*device);
    RecordingDiagSink sink;

    EXPECT_EQ(DiagThreadProc(j, sink), DiagEnd::Finished);
    EXPECT_EQ(sink.events, (std::vector<DiagEvent>{{DiagEvent::Finished}}));
}

TEST_P(DiagOnDevices, SimulatedCardFaultsMatchTheUnitByUnitRun) {
    SimCardConfig config;
    config.advertisedBytes = kMediumBytes;
    // The ranges are in bytes and exclude their end: sectors 700 and 701 fail to read, sector 3000
    // fails to write, and a single byte of sector 6000 comes back altered.
    config.readErrors = {{700 * kSector, 702 * kSector}};
    config.writeErrors = {{3000 * kSector, 3001 * kSector}};
    config.corrupt = {{6000 * kSector + 100, 6000 * kSector + 101}};
    std::string why;
    auto card = SimulatedCard::create(config, &why);
    QUILVORN_SKIP_UNLESS(card, why);
    auto device =
        storage::RawDevice::open(card->devicePath(), storage::AccessMode::ReadWrite, true);
    ASSERT_TRUE(device) << device.error().message();

    DiagJob j = job(*device);
    // The reference run and the engine use the same job on the same card, one after the other, so
    // the faults have to repeat identically.
    std::vector<DiagEvent> expected;
    ReferenceDiagRun(j, expected);
    RecordingDiagSink sink;
    DiagThreadProc(j, sink);

    EXPECT_EQ(sink.events, expected);
    // The layout itself: the unwritten unit also fails its verify.
    using E = DiagEvent;
    // Block mode reports the first sector of a 63-sector unit. Sectors 700 and 701 both lie in the
    // unit from 693 to 755 and give one error; 3000 falls in the unit at 2961 and 6000 in the one
    // at 5985. Write errors come first because the writing pass precedes the reading one.
    const std::vector<DiagEvent> faults =
        GetParam() == 1 ? std::vector<DiagEvent>{{E::Error, 2961, ERR_WRITE, EIO},
                                                 {E::Error, 693, ERR_READ, EIO},
                                                 {E::Error, 2961, ERR_VERIFY, 0},
                                                 {E::Error, 5985, ERR_VERIFY, 0},
                                                 {E::Finished}}
                        : std::vector<DiagEvent>{
                              {E::Error, 3000, ERR_WRITE, EIO}, {E::Error, 700, ERR_READ, EIO},
                              {E::Error, 701, ERR_READ, EIO},   {E::Error, 3000, ERR_VERIFY, 0},
                              {E::Error, 6000, ERR_VERIFY, 0},  {E::Finished}};
    EXPECT_EQ(expected, faults);
}

// The loop's file is cut to nothing during the read pass and the loop takes the new size, as a
// reader reports 0 once its card is pulled: the run ends as removed, without bad sectors.
TEST_P(DiagOnDevices, LoopDeviceThatDropsToNothingEndsTheRunAsRemoved) {
    std::string why;
    auto loop = LoopDevice::create(kMediumBytes, &why, "/dev/shm");
    QUILVORN_SKIP_UNLESS(loop, why);
    auto device =
        storage::RawDevice::open(loop->devicePath(), storage::AccessMode::ReadWrite, true);
    ASSERT_TRUE(device) << device.error().message();
    std::atomic<int> reads{0};
    // The starting text makes the later check fail if the hook never fires, since a successful
    // resize returns an empty string.
    std::string resized = "not resized";
    HookedDevice hooked(*device, [&](HookedDevice::Op op, std::uint64_t, std::size_t) {
        if (op == HookedDevice::Op::Read && ++reads == 3) {
            resized = loop->resize(0);
        }
    });
    DiagJob j = job(hooked);
    // With at most 256 KiB a transfer, reading 4 MiB takes at least 16 reads, so the third one is
    // well inside the pass.
    j.maxTransferBytes = 256u << 10;
    RecordingDiagSink sink;

    EXPECT_EQ(DiagThreadProc(j, sink), DiagEnd::MediumRemoved);
    EXPECT_EQ(resized, "");
    EXPECT_EQ(sink.events, (std::vector<DiagEvent>{{DiagEvent::Removed}}));
}

// The suffix names the mode in the test list, so a failure shows which of the two it belongs to.
INSTANTIATE_TEST_SUITE_P(Modes, DiagOnDevices, ::testing::Values(0, 1),
                         [](const auto& param) { return param.param == 1 ? "Block" : "Sector"; });

} // namespace
} // namespace quilvorn::testing
