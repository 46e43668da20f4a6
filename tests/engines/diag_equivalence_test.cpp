// The engine moves runs of units per transfer; on every fault layout it must report exactly
// what a one-unit-per-transfer run reports: the same sectors, kinds, codes, order, count and
// end, and leave the medium with the same contents.

#include "diag_test_support.h"
#include "support/simulated_media.h"

#include <gtest/gtest.h>
#include <string>
#include <tuple>

namespace quilvorn::testing {
namespace {

using namespace engines;

constexpr std::uint64_t kMediumBytes = 2u << 20; // 4096 sectors: 65 blocks, one sector of tail

constexpr ByteRange sectors(std::uint64_t first, std::uint64_t count) {
    return {first * kSector, (first + count) * kSector};
}

struct Layout {
    const char* name;
    SimCardConfig config;
};

Layout layout(const char* name, std::vector<ByteRange> readErrors,
              std::vector<ByteRange> writeErrors, std::vector<ByteRange> corrupt) {
    SimCardConfig config;
    config.advertisedBytes = kMediumBytes;
    config.readErrors = std::move(readErrors);
    config.writeErrors = std::move(writeErrors);
    config.corrupt = std::move(corrupt);
    return {name, config};
}

const std::vector<Layout>& layouts() {
    static const std::vector<Layout> all = {
        layout("Clean", {}, {}, {}),
        // A short bad range, and the very last sector (the tail after the last block in block
        // mode).
        layout("ReadErrors", {sectors(100, 3), sectors(4095, 1)}, {}, {}),
        // Across the boundary of blocks 4 and 5.
        layout("WriteErrors", {}, {sectors(314, 3)}, {}),
        // One byte inside a sector, and a whole range of sectors.
        layout("Corrupt", {}, {}, {{1000 * kSector + 17, 1000 * kSector + 18}, sectors(2000, 10)}),
        // The first sector, the middle, the last byte of a sector, the tail after the last block.
        layout("Mixed", {sectors(0, 1)}, {sectors(2048, 3)},
               {{3001 * kSector - 1, 3001 * kSector}, sectors(4095, 1)}),
        // More bad sectors than the default limit allows.
        layout("ManyErrors", {sectors(500, 60)}, {}, {}),
    };
    return all;
}

struct OptionSet {
    const char* name;
    TestOptions options;
};

OptionSet optionSet(const char* name, std::int32_t stopAtError, std::int32_t errLimit,
                    std::int32_t verify) {
    TestOptions options;
    options.StopAtError = stopAtError;
    options.ErrLimit = errLimit;
    options.Verify = verify;
    return {name, options};
}

const std::vector<OptionSet>& optionSets() {
    static const std::vector<OptionSet> all = {
        optionSet("StopAtError", 1, 50, 1),
        optionSet("Limit50", 0, 50, 1),
        optionSet("Limit3", 0, 3, 1),
        optionSet("NoVerify", 0, 50, 0),
    };
    return all;
}

// Layout, quick (block) mode, option set, quick-test passes, transfer limit (0: default).
using Case = std::tuple<std::size_t, bool, std::size_t, bool, std::uint32_t>;

class DiagEquivalence : public ::testing::TestWithParam<Case> {
protected:
    void SetUp() override { g_bStopTest = 0; }
};

DiagJob makeJob(storage::BlockDevice& device, const TestOptions& options, bool quickPasses,
                std::uint32_t maxTransferBytes) {
    DiagJob job;
    job.totalSectors = kMediumBytes / kSector;
    job.totalBlocks = kMediumBytes / kBlock;
    job.sectorSize = kSector;
    job.blockSize = kBlock;
    job.hDevice = &device;
    if (quickPasses) {
        SetQuickTestPasses(job);
    } else {
        SetFullTestPasses(job, options, 0xA5, 1);
    }
    job.pOptions = &options;
    job.cyclePauseMs = 0;
    job.maxTransferBytes = maxTransferBytes;
    return job;
}

TEST_P(DiagEquivalence, ReportsExactlyWhatUnitByUnitReports) {
    const auto [layoutIndex, quick, optionIndex, quickPasses, maxTransfer] = GetParam();
    const Layout& medium = layouts()[layoutIndex];
    TestOptions options = optionSets()[optionIndex].options;
    options.QuickTest = quick ? 1 : 0;

    MemoryDevice referenceDevice(medium.config, kSector);
    DiagJob referenceJob = makeJob(referenceDevice, options, quickPasses, maxTransfer);
    std::vector<DiagEvent> expected;
    const DiagEnd expectedEnd = ReferenceDiagRun(referenceJob, expected);

    MemoryDevice device(medium.config, kSector);
    DiagJob job = makeJob(device, options, quickPasses, maxTransfer);
    RecordingDiagSink sink;
    const DiagEnd end = DiagThreadProc(job, sink);

    EXPECT_EQ(end, expectedEnd);
    EXPECT_EQ(sink.events, expected);
    EXPECT_TRUE(device.contents() == referenceDevice.contents()) << "medium contents differ";
    // Runs really are batched: far fewer transfers than units on a clean stretch.
    if (maxTransfer == 0 && !quick && layoutIndex == 0) {
        EXPECT_LT(device.writeCalls() + device.readCalls(), 200u);
    }
}

std::string caseName(const ::testing::TestParamInfo<Case>& info) {
    const auto [layoutIndex, quick, optionIndex, quickPasses, maxTransfer] = info.param;
    std::string name = std::string(layouts()[layoutIndex].name) + (quick ? "_Block_" : "_Sector_") +
                       optionSets()[optionIndex].name + (quickPasses ? "_QTest_" : "_Full_");
    // Appended, not "_" + std::string: that trips a false -Wrestrict in g++ 12 at -O3.
    name += maxTransfer == 0 ? "Default" : std::to_string(maxTransfer);
    return name;
}

INSTANTIATE_TEST_SUITE_P(
    FaultLayouts, DiagEquivalence,
    ::testing::Combine(::testing::Range<std::size_t>(0, 6), ::testing::Bool(),
                       ::testing::Range<std::size_t>(0, 4), ::testing::Bool(),
                       // Default runs, and odd small runs so that faults straddle run ends.
                       ::testing::Values(0u, 3u * kBlock)),
    caseName);

} // namespace
} // namespace quilvorn::testing
