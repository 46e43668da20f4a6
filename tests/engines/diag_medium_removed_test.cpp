// A medium that goes away during a run (a card pulled from its reader: its size drops to 0 and
// reads past the new end move nothing) ends the run as removed, with no bad unit counted; a
// transfer that comes back short on a medium that is still there is a bad unit.

#include "diag_test_support.h"
#include "support/simulated_media.h"

#include <gtest/gtest.h>

namespace quilvorn::testing {
namespace {

using namespace engines;

constexpr std::uint64_t kMediumBytes = 2u << 20;

struct RemovalCase {
    const char* name;
    int quick;
    int readOnly;
    std::uint32_t maxTransferBytes; // kSector: one unit per transfer
    std::uint64_t transfersBefore;  // transfers that still see the whole medium
    std::uint64_t sizeAfter;        // what the medium reports then
};

class DiagMediumRemoved : public ::testing::TestWithParam<RemovalCase> {
protected:
    void SetUp() override { g_bStopTest = 0; }
};

TEST_P(DiagMediumRemoved, EndsTheRunWithoutCountingBadUnits) {
    const RemovalCase& c = GetParam();
    TestOptions options;
    options.QuickTest = c.quick;
    options.ReadOnly = c.readOnly;
    options.StopAtError = 0;
    options.ErrLimit = 100;
    SimCardConfig config;
    config.advertisedBytes = kMediumBytes;
    MemoryDevice device(config, kSector);
    DiagJob job = WholeDeviceJob(device, options, 0xA5);
    job.maxTransferBytes = c.maxTransferBytes;
    device.shrinkAfter(c.transfersBefore, c.sizeAfter);
    RecordingDiagSink sink;

    EXPECT_EQ(DiagThreadProc(job, sink), DiagEnd::MediumRemoved);
    EXPECT_EQ(sink.events, (std::vector<DiagEvent>{{DiagEvent::Removed}}));
    EXPECT_EQ(g_nAction.load(), ACTION_IDLE);
}

// Write pass: 4096 sectors, 32 runs of 64 KiB; the read pass follows.
INSTANTIATE_TEST_SUITE_P(
    Passes, DiagMediumRemoved,
    ::testing::Values(RemovalCase{"WritePassUnitByUnit", 0, 0, kSector, 100, 0},
                      RemovalCase{"WritePassInRuns", 0, 0, 64u << 10, 5, 0},
                      RemovalCase{"ReadPassReadAhead", 0, 0, 64u << 10, 40, 0},
                      RemovalCase{"ReadPassUnitByUnit", 0, 0, kSector, 4096 + 7, 0},
                      RemovalCase{"ReadOnlyRun", 0, 1, 64u << 10, 3, 0},
                      RemovalCase{"BlockMode", 1, 0, 64u << 10, 10, 0},
                      RemovalCase{"ShrunkBelowTheRange", 0, 0, 64u << 10, 40, 1u << 20}),
    [](const auto& param) { return std::string(param.param.name); });

// Reads of the sectors in [first, first + count) come back one sector short, without an error,
// while the medium keeps its size.
class ShortReadDevice final : public storage::BlockDevice {
public:
    ShortReadDevice(storage::BlockDevice& inner, std::uint64_t first, std::uint64_t count)
        : m_inner(inner), m_begin(first * kSector), m_end((first + count) * kSector) {}

    std::uint64_t sizeBytes() const override { return m_inner.sizeBytes(); }
    std::uint32_t sectorSize() const override { return m_inner.sectorSize(); }
    storage::Result<std::size_t> readAt(std::uint64_t offset,
                                        std::span<std::byte> buffer) override {
        auto moved = m_inner.readAt(offset, buffer);
        if (moved && *moved > 0 && offset < m_end && m_begin < offset + *moved) {
            return *moved - kSector;
        }
        return moved;
    }
    storage::Result<std::size_t> writeAt(std::uint64_t offset,
                                         std::span<const std::byte> buffer) override {
        return m_inner.writeAt(offset, buffer);
    }

private:
    storage::BlockDevice& m_inner;
    std::uint64_t m_begin;
    std::uint64_t m_end;
};

struct ShortReadCase {
    const char* name;
    int readOnly;
    int verify;
};

class DiagShortRead : public ::testing::TestWithParam<ShortReadCase> {
protected:
    void SetUp() override { g_bStopTest = 0; }
};

TEST_P(DiagShortRead, IsABadSectorWhetherOrNotItIsCompared) {
    const ShortReadCase& c = GetParam();
    TestOptions options;
    options.QuickTest = 0;
    options.ReadOnly = c.readOnly;
    options.Verify = c.verify;
    options.StopAtError = 0;
    SimCardConfig config;
    config.advertisedBytes = kMediumBytes;
    MemoryDevice memory(config, kSector);
    ShortReadDevice device(memory, 300, 2);
    DiagJob job = WholeDeviceJob(device, options, 0xA5);
    job.maxTransferBytes = 64u << 10;
    RecordingDiagSink sink;

    EXPECT_EQ(DiagThreadProc(job, sink), DiagEnd::Finished);
    using E = DiagEvent;
    EXPECT_EQ(sink.events,
              (std::vector<DiagEvent>{
                  {E::Error, 300, ERR_READ, EIO}, {E::Error, 301, ERR_READ, EIO}, {E::Finished}}));
    ASSERT_FALSE(sink.errors.empty());
    EXPECT_EQ(sink.errors[0].message, "short read: 0 of 512 bytes");
}

INSTANTIATE_TEST_SUITE_P(Reads, DiagShortRead,
                         ::testing::Values(ShortReadCase{"Verifying", 0, 1},
                                           ShortReadCase{"NotVerifying", 0, 0},
                                           ShortReadCase{"ReadOnly", 1, 1}),
                         [](const auto& param) { return std::string(param.param.name); });

} // namespace
} // namespace quilvorn::testing
