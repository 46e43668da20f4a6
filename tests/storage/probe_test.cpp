#include "loop_options.h"
#include "storage/geometry.h"
#include "storage/probe_search.h"
#include "storage/units.h"

#include <algorithm>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

namespace quilvorn::storage {
namespace {

using testing::LoopDevice;

// A medium that reads up to readableEnd and fails beyond, seen through the search alone.
struct SearchRun {
    std::uint64_t result = 0;
    std::uint64_t reads = 0;
    bool readPastLimit = false;
    bool misaligned = false;
};

SearchRun search(const ProbeBounds& bounds, std::uint64_t readableEnd) {
    SearchRun run;
    run.result = SearchReadableEnd(bounds, [&](std::uint64_t offset) {
        ++run.reads;
        run.readPastLimit |= offset + bounds.sectorSize > bounds.limitBytes;
        run.misaligned |= offset % bounds.sectorSize != 0;
        return offset + bounds.sectorSize <= readableEnd;
    });
    return run;
}

TEST(ProbeSearchTest, FindsEveryFailurePointToTheSector) {
    for (const std::uint32_t sector : {512u, 4096u}) {
        ProbeBounds bounds;
        bounds.sectorSize = sector;
        bounds.nominalBytes = 1000 * static_cast<std::uint64_t>(sector);
        bounds.limitBytes = bounds.nominalBytes + 5 * kMiB;
        for (std::uint64_t end = bounds.nominalBytes; end <= bounds.limitBytes + 2 * sector;
             end += sector) {
            const auto run = search(bounds, end);
            ASSERT_EQ(run.result, std::min(end, bounds.limitBytes))
                << "sector " << sector << ", readable to " << end;
            ASSERT_FALSE(run.readPastLimit);
            ASSERT_FALSE(run.misaligned);
            ASSERT_LT(run.reads, 40u); // a search, not a scan
        }
    }
}

TEST(ProbeSearchTest, NeverBelowTheGeometryNorAboveTheKernelSize) {
    ProbeBounds bounds;
    bounds.nominalBytes = 8225280;
    bounds.limitBytes = 8 * kMiB + 1000; // a size that is no whole number of sectors
    // Reads that fail inside the geometry are the surface test's to report, not to hide.
    EXPECT_EQ(search(bounds, 4 * kMiB).result, bounds.nominalBytes);
    EXPECT_EQ(search(bounds, 0).result, bounds.nominalBytes);
    // A medium that reads everywhere stops at the last whole sector the kernel reports.
    const auto everywhere = search(bounds, UINT64_MAX);
    EXPECT_EQ(everywhere.result, 8 * kMiB + 512);
    EXPECT_FALSE(everywhere.readPastLimit);
}

TEST(ProbeSearchTest, NothingBeyondTheGeometryReadsNothing) {
    ProbeBounds bounds;
    bounds.nominalBytes = 64 * kMiB;
    bounds.limitBytes = 64 * kMiB;
    const auto run = search(bounds, UINT64_MAX);
    EXPECT_EQ(run.result, 64 * kMiB);
    EXPECT_EQ(run.reads, 0u);
}

// Loop devices of sizes that are no whole number of cylinders: the probe reads to the end.
TEST(ProbeAddressableSizeTest, ReadsToTheEndOfALoopDevice) {
    struct Case {
        std::uint64_t sizeBytes;
        std::uint32_t blockSize;
    };
    for (const auto& c : {Case{64 * kMiB, 0}, Case{64 * kMiB + 3 * 512, 0},
                          Case{100 * kMiB + 7 * 4096, 4096}, Case{8225280, 0}}) {
        SCOPED_TRACE(c.sizeBytes);
        std::string whyNot;
        auto loop = LoopDevice::create(c.sizeBytes, &whyNot);
        QUILVORN_SKIP_UNLESS(loop, whyNot);
        if (c.blockSize != 0) {
            ASSERT_TRUE(testing::setLogicalBlockSize(*loop, c.blockSize, &whyNot)) << whyNot;
        }
        EXPECT_EQ(ProbeAddressableSize(loop->devicePath(), {0}), c.sizeBytes);
    }
}

// A card whose reads fail from some point on, below the size its reader reports.
TEST(ProbeAddressableSizeTest, StopsWhereASimulatedCardStopsReading) {
    constexpr std::uint64_t kAdvertised = 64 * kMiB;
    constexpr std::uint64_t kNominal = 8 * 255 * 63 * 512; // 8 whole cylinders
    struct Case {
        std::uint64_t failsFrom;
        std::uint64_t expected;
    };
    for (const auto& c :
         {Case{kNominal + 300 * 1024 + 3 * 512, kNominal + 300 * 1024 + 3 * 512},
          Case{kNominal + 512, kNominal + 512}, Case{kAdvertised - 512, kAdvertised - 512},
          Case{kNominal, kNominal}, Case{40 * kMiB, kNominal}}) {
        SCOPED_TRACE(c.failsFrom);
        testing::SimCardConfig config;
        config.advertisedBytes = kAdvertised;
        config.readErrors = {{c.failsFrom, kAdvertised}};
        std::string whyNot;
        auto card = testing::SimulatedCard::create(config, &whyNot);
        QUILVORN_SKIP_UNLESS(card, whyNot);
        EXPECT_EQ(ProbeAddressableSize(card->devicePath(), {0}), c.expected);
    }
}

TEST(ProbeAddressableSizeTest, ImageFileEndsAtItsLastWholeSector) {
    std::string name = "/tmp/quilvorn-image-XXXXXX";
    const int fd = ::mkstemp(name.data());
    ASSERT_GE(fd, 0);
    const std::uint64_t size = 64 * kMiB + 1000;
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
    ::close(fd);
    EXPECT_EQ(ProbeAddressableSize(name, {0}), 64 * kMiB + 512);
    ::unlink(name.c_str());
}

} // namespace
} // namespace quilvorn::storage
