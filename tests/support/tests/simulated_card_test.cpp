// The faults of the test media: EIO ranges, counterfeit wrap-around and corrupt reads, on the
// in-memory device and on the FUSE-backed simulated card seen through a real loop device.

#include "storage/aligned_buffer.h"
#include "storage/raw_device.h"
#include "storage/units.h"
#include "support/simulated_media.h"
#include "support/test_media_sweep.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <signal.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace quilvorn::testing {
namespace {

using storage::AlignedBuffer;
using storage::BlockDevice;
using storage::IoOp;

// The unit in which these tests align offsets, size transfers and round error ranges. MemoryDevice
// is expected to refuse offsets, lengths and buffer addresses that don't fit it.
constexpr std::uint32_t kSector = 512;
using storage::kMiB;

enum class Medium { Memory, Card };

std::string mediumName(Medium medium) {
    return medium == Medium::Memory ? "Memory" : "Card";
}

// Cases print as their name, so test names carry no raw bytes.
void PrintTo(Medium medium, std::ostream* os) {
    *os << mediumName(medium);
}

// A faulty medium behind the BlockDevice interface. For the card, the RawDevice is declared
// after the card so that it closes before the card tears down.
struct OpenedMedium {
    // Never fails outright: if the card can't be made or its device can't be opened, raw stays
    // empty, device() returns null and whyNot says why. The initialiser of card already writes to
    // whyNot, so whyNot must stay declared before card; members are constructed in order of
    // declaration.
    OpenedMedium(Medium medium, const SimCardConfig& config)
        : card(medium == Medium::Card ? SimulatedCard::create(config, &whyNot) : std::nullopt) {
        if (medium == Medium::Memory) {
            memory = std::make_unique<MemoryDevice>(config);
            return;
        }
        if (!card) {
            return;
        }
        // Transfers go through the card's block device rather than to its server directly, so the
        // kernel's path is part of what is tested.
        auto opened = storage::RawDevice::open(card->devicePath(), storage::AccessMode::ReadWrite);
        if (!opened) {
            whyNot = "cannot open " + card->devicePath() + ": " + opened.error().message();
            return;
        }
        raw.emplace(std::move(*opened));
    }

    // Null means the medium couldn't be set up, and callers must check it before use. The pointer
    // belongs to this object and dies with it.
    BlockDevice* device() {
        if (memory) {
            return memory.get();
        }
        return raw ? &*raw : nullptr;
    }

    std::string whyNot;
    std::unique_ptr<MemoryDevice> memory;
    std::optional<SimulatedCard> card;
    std::optional<storage::RawDevice> raw;
};

// Use it directly in the body of a test: GTEST_SKIP returns from the enclosing function, which
// must return void, and var has to remain in scope for the rest of the test. It expands to two
// statements, so it can't be the unbraced body of an if.
#define OPEN_MEDIUM_OR_SKIP(var, medium, config)                                                   \
    OpenedMedium var((medium), (config));                                                          \
    if (var.device() == nullptr) {                                                                 \
        GTEST_SKIP() << var.whyNot;                                                                \
    }

AlignedBuffer filled(std::size_t sizeBytes, unsigned seed) {
    AlignedBuffer buffer(sizeBytes);
    for (std::size_t i = 0; i < sizeBytes; ++i) {
        // The i / kSector term makes neighbouring sectors differ. 512 * 31 is a multiple of 256,
        // so without it every sector would repeat the same bytes. With seed 1, byte 0 is 7 and
        // byte 512 is 8. Seeds shift the whole pattern by 7 each, modulo 256.
        buffer.data()[i] = static_cast<std::byte>((i * 31 + seed * 7 + i / kSector) & 0xFF);
    }
    return buffer;
}

bool sameBytes(const AlignedBuffer& a, const AlignedBuffer& b) {
    // Sizes are compared first, so memcmp can't read past the shorter buffer.
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size()) == 0;
}

// ---------------------------------------------------------------------------------------------
// EIO ranges, probed one sector at a time around the range.

struct ErrorRangeCase {
    const char* name;
    IoOp op; // which direction fails
    // In bytes, with the end excluded: {100000, 100001} is a single byte. It needn't lie on sector
    // boundaries; the tests do the rounding.
    ByteRange range;
};

void PrintTo(const ErrorRangeCase& c, std::ostream* os) {
    *os << c.name;
}

// Shared by the case table and failingOn, so that the last-sector cases really end at the end of
// the medium.
constexpr std::uint64_t kErrorMediumBytes = 4 * kMiB;

// Each shape appears once per direction. A range inside one sector must fail that whole sector,
// and {kMiB - 100, kMiB + 1000} touches three: 2047, 2048 and 2049. The first and last sectors
// exercise the clamping of the probe window at both ends of the medium.
const ErrorRangeCase kErrorRangeCases[] = {
    {"ReadOneSector", IoOp::Read, {64 * 1024, 64 * 1024 + kSector}},
    {"ReadOneByteMidSector", IoOp::Read, {100000, 100001}},
    {"ReadAcrossSectors", IoOp::Read, {kMiB - 100, kMiB + 1000}},
    {"ReadFirstSector", IoOp::Read, {0, kSector}},
    {"ReadLastSector", IoOp::Read, {kErrorMediumBytes - kSector, kErrorMediumBytes}},
    {"WriteOneSector", IoOp::Write, {64 * 1024, 64 * 1024 + kSector}},
    {"WriteOneByteMidSector", IoOp::Write, {100000, 100001}},
    {"WriteAcrossSectors", IoOp::Write, {kMiB - 100, kMiB + 1000}},
    {"WriteFirstSector", IoOp::Write, {0, kSector}},
    {"WriteLastSector", IoOp::Write, {kErrorMediumBytes - kSector, kErrorMediumBytes}},
};

// A medium of kErrorMediumBytes whose one error range is the case's.
SimCardConfig failingOn(const ErrorRangeCase& c) {
    // The list for the other direction stays as the default configuration has it, since the tests
    // use that direction to prepare sectors and to check them.
    SimCardConfig config;
    config.advertisedBytes = kErrorMediumBytes;
    (c.op == IoOp::Read ? config.readErrors : config.writeErrors).push_back(c.range);
    return config;
}

class ErrorRangeTest : public ::testing::TestWithParam<std::tuple<Medium, ErrorRangeCase>> {};

// Walks the bad sectors and up to two good neighbours on each side, one transfer per sector, so an
// error range that is rounded too widely or too narrowly shows up at the exact sector.
TEST_P(ErrorRangeTest, FailsWithEioOnlyOnSectorsTouchingTheRange) {
    const auto& [medium, c] = GetParam();
    const SimCardConfig config = failingOn(c);
    OPEN_MEDIUM_OR_SKIP(opened, medium, config);
    BlockDevice& device = *opened.device();

    // Rounds the range outwards to whole sectors. For {100000, 100001} this gives 99840 to 100352,
    // the one sector holding that byte. For a range that is already aligned it changes nothing.
    const std::uint64_t firstBad = c.range.begin / kSector * kSector;
    const std::uint64_t endBad = (c.range.end + kSector - 1) / kSector * kSector;
    // The offsets are unsigned, so subtracting two sectors from a range at 0 would wrap to a huge
    // value; the window starts at 0 instead. The upper end is likewise held to the size of the
    // medium.
    const std::uint64_t from = firstBad >= 2 * kSector ? firstBad - 2 * kSector : 0;
    const std::uint64_t to = std::min(endBad + 2 * kSector, config.advertisedBytes);

    for (std::uint64_t at = from; at < to; at += kSector) {
        SCOPED_TRACE("sector at byte " + std::to_string(at));
        // The sector number is the seed, so adjacent sectors carry different data and a transfer
        // that lands one sector off is noticed.
        AlignedBuffer data = filled(kSector, static_cast<unsigned>(at / kSector));
        const bool bad = at >= firstBad && at < endBad;

        // An ASSERT in a lambda leaves only the lambda, which is enough to keep error() from being
        // read on a success; the sector loop then carries on. The offset must match exactly
        // because each transfer covers just one sector.
        auto expectEio = [&](const storage::Result<std::size_t>& result) {
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error().code, EIO);
            EXPECT_EQ(result.error().offset, at);
            EXPECT_EQ(result.error().op, c.op);
        };
        AlignedBuffer back(kSector);
        if (c.op == IoOp::Read) {
            // Writing is unaffected by a read-error range.
            ASSERT_TRUE(device.writeAt(at, data.span()));
            // The write before it succeeded even for a bad sector, so a failure here comes from
            // the read side alone.
            auto read = device.readAt(at, back.span());
            if (bad) {
                expectEio(read);
            } else {
                ASSERT_TRUE(read.has_value()) << read.error().message();
                EXPECT_TRUE(sameBytes(back, data));
            }
        } else {
            auto wrote = device.writeAt(at, data.span());
            if (bad) {
                expectEio(wrote);
            } else {
                ASSERT_TRUE(wrote.has_value()) << wrote.error().message();
            }
            // Reading is unaffected; a failed write left the sector as it was (zeros).
            auto read = device.readAt(at, back.span());
            ASSERT_TRUE(read.has_value()) << read.error().message();
            // Relies on a new AlignedBuffer being zero-filled and on the sector not having been
            // written before. The pattern from filled() runs through all 256 byte values in a
            // sector, so it can't be mistaken for zeros.
            const AlignedBuffer zeros(kSector);
            EXPECT_TRUE(sameBytes(back, bad ? zeros : data));
        }
    }
}

TEST_P(ErrorRangeTest, LargeTransferOverTheRangeFails) {
    const auto& [medium, c] = GetParam();
    const SimCardConfig config = failingOn(c);
    OPEN_MEDIUM_OR_SKIP(opened, medium, config);
    BlockDevice& device = *opened.device();

    // A 64 KiB unit that holds the range's first sector somewhere after its start.
    const std::uint64_t firstBad = c.range.begin / kSector * kSector;
    const std::uint64_t unit = 64 * 1024;
    // Rounds down to a 64 KiB boundary, with a cap that keeps the unit inside the medium. A first
    // bad sector at 99840 gives a start of 65536. For the range across 1 MiB, the first bad sector
    // is 1048064 and the unit runs from 983040 to 1048576, so it holds only the first of the three
    // bad sectors, which is enough to fail it.
    const std::uint64_t start = std::min(firstBad / unit * unit, config.advertisedBytes - unit);
    AlignedBuffer data = filled(unit, 3);

    // The same buffer serves as source or destination; its contents don't matter, as only the
    // error is examined.
    auto result =
        c.op == IoOp::Read ? device.readAt(start, data.span()) : device.writeAt(start, data.span());
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().code, EIO);
    EXPECT_EQ(result.error().op, c.op);
    // The memory device names the failing sector; through the kernel only the failed
    // request is known, so a raw device may name the start of the transfer.
    EXPECT_GE(result.error().offset, start);
    EXPECT_LE(result.error().offset, firstBad);
    if (medium == Medium::Memory) {
        EXPECT_EQ(result.error().offset, firstBad);
    }
}

INSTANTIATE_TEST_SUITE_P(Media, ErrorRangeTest,
                         ::testing::Combine(::testing::Values(Medium::Memory, Medium::Card),
                                            ::testing::ValuesIn(kErrorRangeCases)),
                         [](const auto& p) {
                             // Gives names such as Card_ReadFirstSector. GoogleTest needs them
                             // unique and made of letters, digits and underscores, so new case
                             // names must keep to that.
                             return mediumName(std::get<0>(p.param)) + "_" +
                                    std::get<1>(p.param).name;
                         });

// ---------------------------------------------------------------------------------------------
// Counterfeit capacity, corrupt reads.

class FaultyMediumTest : public ::testing::TestWithParam<Medium> {};

TEST_P(FaultyMediumTest, WrappedMediumReturnsTheDataOfTheAliasedAddress) {
    SimCardConfig config;
    config.advertisedBytes = 8 * kMiB;
    // Addresses repeat every 2 MiB, so four advertised addresses share each real one.
    config.realBytes = 2 * kMiB;
    OPEN_MEDIUM_OR_SKIP(opened, GetParam(), config);
    BlockDevice& device = *opened.device();
    EXPECT_EQ(device.sizeBytes(), 8 * kMiB);

    const AlignedBuffer first = filled(4096, 1);
    ASSERT_TRUE(device.writeAt(4096, first.span()));
    // Each alias is 4096 modulo 2 MiB, where the data was written; for example 6 MiB + 4096 is
    // three full turns plus 4096.
    for (std::uint64_t alias : {2 * kMiB + 4096, 4 * kMiB + 4096, 6 * kMiB + 4096}) {
        AlignedBuffer back(4096);
        ASSERT_TRUE(device.readAt(alias, back.span()));
        EXPECT_TRUE(sameBytes(back, first)) << "alias at " << alias;
    }

    // A write high up overwrites the low address it aliases.
    const AlignedBuffer second = filled(4096, 2);
    ASSERT_TRUE(device.writeAt(6 * kMiB + 4096, second.span()));
    AlignedBuffer back(4096);
    ASSERT_TRUE(device.readAt(4096, back.span()));
    EXPECT_TRUE(sameBytes(back, second));

    // One transfer across the real capacity wraps inside the transfer.
    const AlignedBuffer across = filled(8192, 3);
    // The first 4096 bytes fill the end of the real capacity and the other 4096 continue at
    // address 0. That is why the low block is compared with the second half of the buffer.
    ASSERT_TRUE(device.writeAt(2 * kMiB - 4096, across.span()));
    AlignedBuffer low(4096);
    ASSERT_TRUE(device.readAt(0, low.span()));
    EXPECT_EQ(std::memcmp(low.data(), across.data() + 4096, 4096), 0);
}

TEST_P(FaultyMediumTest, CorruptRangeReadsBackAlteredWithoutError) {
    SimCardConfig config;
    config.advertisedBytes = 4 * kMiB;
    // The first range starts and ends inside sectors on purpose: unlike an error range, corruption
    // is exact to the byte and isn't widened to sectors.
    config.corrupt = {{1000, 3000}, {kMiB, kMiB + kSector}};
    OPEN_MEDIUM_OR_SKIP(opened, GetParam(), config);
    BlockDevice& device = *opened.device();

    const AlignedBuffer written = filled(8192, 4);
    ASSERT_TRUE(device.writeAt(0, written.span()));
    AlignedBuffer back(8192);
    auto read = device.readAt(0, back.span());
    ASSERT_TRUE(read.has_value()) << read.error().message();
    ASSERT_EQ(*read, 8192u);
    for (std::size_t i = 0; i < back.size(); ++i) {
        // Bytes 999 and 3000 must come back intact, while 1000 and 2999 must come back altered.
        const bool corrupt = i >= 1000 && i < 3000;
        const std::byte expected =
            corrupt ? written.data()[i] ^ kCorruptionMask : written.data()[i];
        ASSERT_EQ(back.data()[i], expected) << "byte " << i;
    }

    // The second range: a whole sector read alone.
    const AlignedBuffer sector = filled(kSector, 5);
    ASSERT_TRUE(device.writeAt(kMiB, sector.span()));
    AlignedBuffer sectorBack(kSector);
    ASSERT_TRUE(device.readAt(kMiB, sectorBack.span()));
    for (std::size_t i = 0; i < kSector; ++i) {
        ASSERT_EQ(sectorBack.data()[i], sector.data()[i] ^ kCorruptionMask) << "byte " << i;
    }
}

// Pacing is a lower bound (the server sleeps at least this long), so checking it is not a
// timed assertion; how fast engines run over a slow card is for the benchmarks.
TEST_P(FaultyMediumTest, DelayAndBandwidthHoldEveryTransfer) {
    SimCardConfig config;
    config.advertisedBytes = 4 * kMiB;
    config.delayUsPerRequest = 20'000;
    config.bandwidthBytesPerSecond = 1 * kMiB;
    OPEN_MEDIUM_OR_SKIP(opened, GetParam(), config);
    BlockDevice& device = *opened.device();

    AlignedBuffer buffer(64 * 1024);
    // Taken after the medium is open, so that the time for setting up the card can't help the
    // lower bound to pass.
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(device.readAt(static_cast<std::uint64_t>(i) * buffer.size(), buffer.span()));
    }
    // The write counts towards the bound too, so both directions have to be paced. 64 KiB at 1
    // MiB/s takes 62.5 ms, and with the 20 ms delay the five transfers need at least 412.5 ms.
    ASSERT_TRUE(device.writeAt(0, buffer.span()));
    const auto elapsed = std::chrono::steady_clock::now() - start;
    // Five transfers of 64 KiB: 5 x (20 ms + 62.5 ms).
    EXPECT_GE(elapsed, std::chrono::microseconds(5 * (20'000 + 62'500)));
}

// A pulled card: a handle opened before keeps its size at the open, the medium asked afresh
// reports 0, reads move nothing and writes fail.
TEST_P(FaultyMediumTest, PulledCardReportsNoSizeAndMovesNothing) {
    SimCardConfig config;
    config.advertisedBytes = 4 * kMiB;
    OPEN_MEDIUM_OR_SKIP(opened, GetParam(), config);
    BlockDevice& device = *opened.device();
    AlignedBuffer buffer(64 * 1024);
    // Shows that this address was readable before the pull, so the later result is due to the
    // pull.
    ASSERT_TRUE(device.readAt(kMiB, buffer.span()));

    // card is engaged only for Medium::Card; otherwise the memory device is the one in use. resize
    // reports success as an empty string.
    if (opened.card) {
        ASSERT_EQ(opened.card->resize(0), "");
    } else {
        opened.memory->shrinkAfter(0, 0);
    }

    EXPECT_EQ(device.sizeBytes(), 4 * kMiB);
    const auto size = device.querySizeBytes();
    ASSERT_TRUE(size);
    EXPECT_EQ(*size, 0u);
    const auto read = device.readAt(kMiB, buffer.span());
    // Both outcomes count as moving nothing: an error, or a successful read of 0 bytes as at the
    // end of a device.
    EXPECT_TRUE(!read || *read == 0);
    EXPECT_FALSE(device.writeAt(kMiB, buffer.span()));
}

INSTANTIATE_TEST_SUITE_P(Media, FaultyMediumTest, ::testing::Values(Medium::Memory, Medium::Card),
                         [](const auto& p) { return mediumName(p.param); });

// ---------------------------------------------------------------------------------------------
// The card as a block device: nothing cached on the way, nothing left behind.

bool loopHolds(const std::string& devicePath, const std::filesystem::path& backingFile) {
    // Turns a path such as /dev/loop7 into loop7, the name of its directory in sysfs.
    const std::string name = std::filesystem::path(devicePath).filename().string();
    std::ifstream in("/sys/block/" + name + "/loop/backing_file");
    std::string line;
    // A loop device with nothing attached has no backing_file to read, so getline fails and the
    // answer is false. Only the start of the line is compared, because the kernel adds "
    // (deleted)" once the file is unlinked.
    return std::getline(in, line) && line.rfind(backingFile.string(), 0) == 0;
}

// Reads the mount table of this process's own namespace, in which the mount point is the fifth
// field of a line.
bool isMounted(const std::filesystem::path& dir) {
    std::ifstream mountinfo("/proc/self/mountinfo");
    for (std::string line; std::getline(mountinfo, line);) {
        std::istringstream fields(line);
        std::string id, parent, device, root, mountPoint;
        fields >> id >> parent >> device >> root >> mountPoint;
        if (mountPoint == dir.string()) {
            return true;
        }
    }
    return false;
}

// Polls for up to ten seconds: the kernel and fusermount3 clean up after a killed process
// asynchronously.
template <class Condition> bool eventually(Condition condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The condition is tested before the deadline, so it runs at least once. It may run many
    // times, so it must be harmless to repeat.
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

TEST(SimulatedCardTest, EveryTransferReachesTheServer) {
    OpenedMedium opened(Medium::Card, SimCardConfig{});
    if (opened.device() == nullptr) {
        GTEST_SKIP() << opened.whyNot;
    }
    // Setting up and opening the device may already have caused requests, so the test compares
    // differences and not totals.
    const auto before = opened.card->requests();
    ASSERT_TRUE(before.has_value());
    AlignedBuffer buffer(4096);
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(opened.device()->readAt(8192, buffer.span()));
        ASSERT_TRUE(opened.device()->writeAt(8192, buffer.span()));
    }
    const auto after = opened.card->requests();
    ASSERT_TRUE(after.has_value());
    // The same sector three times: no cache in the loop device or in FUSE answers for it.
    EXPECT_EQ(after->reads - before->reads, 3u);
    EXPECT_EQ(after->writes - before->writes, 3u);
}

TEST(SimulatedCardTest, TeardownLeavesNoLoopMountOrServer) {
    // Declared outside the block so that the names outlive the card, whose destructor runs at the
    // closing brace; the checks after it look for what is left.
    std::string whyNot;
    std::string devicePath;
    std::filesystem::path mountDir, cardFile;
    int serverPid = -1;
    {
        auto card = SimulatedCard::create(SimCardConfig{}, &whyNot);
        QUILVORN_SKIP_UNLESS(card, whyNot);
        devicePath = card->devicePath();
        mountDir = card->mountDir();
        cardFile = card->cardFile();
        serverPid = card->serverPid();
        ASSERT_TRUE(loopHolds(devicePath, cardFile));
        ASSERT_TRUE(isMounted(mountDir));
        // A device still open by the test when the card goes is the usual case to survive.
        auto raw = storage::RawDevice::open(devicePath, storage::AccessMode::ReadWrite);
        ASSERT_TRUE(raw.has_value());
        AlignedBuffer buffer(kSector);
        ASSERT_TRUE(raw->writeAt(0, buffer.span()));
    }
    EXPECT_FALSE(loopHolds(devicePath, cardFile));
    EXPECT_FALSE(isMounted(mountDir));
    EXPECT_FALSE(std::filesystem::exists(mountDir));
    // Signal 0 sends nothing and only asks whether the pid exists. ESRCH also rules out a zombie,
    // so the server must have been reaped as well as stopped.
    EXPECT_TRUE(::kill(serverPid, 0) != 0 && errno == ESRCH) << "server " << serverPid;
}

// A card whose server crashed reads as a dead medium, and still tears down cleanly.
TEST(SimulatedCardTest, ServerCrashFailsTransfersAndTeardownStillCleans) {
    std::string devicePath;
    std::filesystem::path mountDir, cardFile;
    {
        OpenedMedium opened(Medium::Card, SimCardConfig{});
        if (opened.device() == nullptr) {
            GTEST_SKIP() << opened.whyNot;
        }
        devicePath = opened.card->devicePath();
        mountDir = opened.card->mountDir();
        cardFile = opened.card->cardFile();
        ASSERT_EQ(::kill(opened.card->serverPid(), SIGKILL), 0);
        AlignedBuffer buffer(kSector);
        // The kill takes effect asynchronously, so early reads may still succeed. Once one has
        // failed, the next read is used to check the error code.
        EXPECT_TRUE(eventually([&] { return !opened.device()->readAt(0, buffer.span()); }));
        auto read = opened.device()->readAt(0, buffer.span());
        ASSERT_FALSE(read.has_value());
        EXPECT_EQ(read.error().code, EIO);
    }
    EXPECT_FALSE(loopHolds(devicePath, cardFile));
    EXPECT_FALSE(isMounted(mountDir));
    EXPECT_FALSE(std::filesystem::exists(mountDir));
}

TEST(LoopDeviceTest, TeardownDetachesAndRemovesTheFile) {
    std::string whyNot;
    std::string devicePath;
    std::filesystem::path backingFile;
    {
        auto loop = LoopDevice::create(kMiB, &whyNot);
        QUILVORN_SKIP_UNLESS(loop, whyNot);
        devicePath = loop->devicePath();
        backingFile = loop->backingFile();
        EXPECT_EQ(backingFile.parent_path(), "/tmp");
        EXPECT_EQ(backingFile.filename().string().rfind(kTestMediaPrefix, 0), 0u);
        ASSERT_TRUE(loopHolds(devicePath, backingFile));

        // Moving hands the device over without detaching it.
        std::optional<LoopDevice> moved = std::move(loop);
        // A moved-from optional still holds a value, so loop's destructor runs at the end of the
        // block too. The moved-from LoopDevice must therefore own nothing by then.
        ASSERT_TRUE(loopHolds(devicePath, backingFile));
    }
    EXPECT_FALSE(loopHolds(devicePath, backingFile));
    EXPECT_FALSE(std::filesystem::exists(backingFile));
}

// What a test process that is killed mid-test leaves: the loop devices clear themselves when
// its descriptors close, the card server dies with it and fusermount3 unmounts; the sweep
// removes the files and directories. A live owner's media are never touched.
TEST(TestMediaSweepTest, NothingRemainsOfAKilledTestProcess) {
    if (const std::string why = deviceFixturesUnavailableReason(); !why.empty()) {
        GTEST_SKIP() << why;
    }
    int report[2];
    // O_CLOEXEC keeps the pipe out of programs the child executes. A write end held open there
    // would stop the parent from ever reading end of file.
    ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(report[0]);
        std::string whyNot;
        auto loop = LoopDevice::create(kMiB, &whyNot);
        auto card = SimulatedCard::create(SimCardConfig{}, &whyNot);
        std::string lines;
        // If either medium is missing, lines stays empty. The parent then reads end of file at
        // once and fails on the missing lines instead of waiting.
        if (loop && card) {
            lines = loop->devicePath() + "\n" + loop->backingFile().string() + "\n" +
                    card->devicePath() + "\n" + card->cardFile().string() + "\n" +
                    card->mountDir().string() + "\n" + std::to_string(card->serverPid()) + "\n";
        }
        // Six lines in a fixed order, which the getline chain in the parent must follow.
        if (::write(report[1], lines.data(), lines.size()) < 0) {
            ::_exit(1);
        }
        ::close(report[1]);
        // The child must not leave this block: returning would run the destructors of loop and
        // card, and the test is about media whose owner had no chance to clean up. The loop covers
        // pause returning after a handled signal.
        for (;;) {
            ::pause();
        }
    }
    ::close(report[1]);
    std::string text;
    char chunk[512];
    // A pipe may deliver the text in pieces, so it is read until end of file. That needs the
    // parent's own write end closed first.
    for (ssize_t n; (n = ::read(report[0], chunk, sizeof(chunk))) > 0;) {
        text.append(chunk, static_cast<std::size_t>(n));
    }
    ::close(report[0]);
    ::kill(child, SIGKILL);
    // Reaps the child. As a zombie its pid would still exist, and the sweep is only for owners
    // that no longer do.
    ASSERT_EQ(::waitpid(child, nullptr, 0), child);

    std::istringstream lines(text);
    std::string loopDevice, loopFile, cardDevice, cardFile, mountDir, serverPid;
    ASSERT_TRUE(std::getline(lines, loopDevice) && std::getline(lines, loopFile) &&
                std::getline(lines, cardDevice) && std::getline(lines, cardFile) &&
                std::getline(lines, mountDir) && std::getline(lines, serverPid))
        << "the child could not make its media";

    // A medium of this (live) process must survive the sweep.
    std::string whyNot;
    auto ours = LoopDevice::create(kMiB, &whyNot);
    ASSERT_TRUE(ours.has_value()) << whyNot;

    // These waits come before the sweep, so they show that the devices, the mount and the server
    // go away without its help.
    EXPECT_TRUE(eventually([&] { return !loopHolds(loopDevice, loopFile); }));
    EXPECT_TRUE(eventually([&] { return !loopHolds(cardDevice, cardFile); }));
    EXPECT_TRUE(eventually([&] { return !isMounted(mountDir); }));
    const pid_t server = static_cast<pid_t>(std::stol(serverPid));
    EXPECT_TRUE(eventually([&] { return ::kill(server, 0) != 0 && errno == ESRCH; }));

    // Other test programs may sweep at the same time, so the result is checked, not the
    // list of actions.
    sweepLeftoverTestMedia();
    EXPECT_FALSE(std::filesystem::exists(loopFile));
    EXPECT_FALSE(std::filesystem::exists(mountDir));
    EXPECT_TRUE(loopHolds(ours->devicePath(), ours->backingFile()));
    EXPECT_TRUE(std::filesystem::exists(ours->backingFile()));
}

TEST(TestMediaSweepTest, RecognisesOnlyNamesOfTestMedia) {
    struct Case {
        const char* path;
        std::optional<pid_t> owner;
    };
    // The first four are ours: a plain file, a path below one of our directories, a bare name and
    // a name with the kernel's " (deleted)" suffix. The others each miss one requirement, such as
    // the prefix at the start of a component, a pid made of digits, or something after the pid.
    const Case cases[] = {
        {"/tmp/quilvorn-test-123-loop-Ab3dEf", 123},
        {"/tmp/quilvorn-test-45-simcard-xYz123/card", 45},
        {"quilvorn-test-7-image-aaaaaa", 7},
        {"/tmp/quilvorn-test-7-loop-aaaaaa (deleted)", 7},
        {"/tmp/other-quilvorn-test-123-loop-x", std::nullopt},
        {"/tmp/quilvorn-test-loop-x", std::nullopt},
        {"/tmp/quilvorn-test-123", std::nullopt},
        {"/tmp/quilvorn-test--1-x", std::nullopt},
        {"/home/user/card.img", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(testMediaOwner(c.path), c.owner) << c.path;
    }
}

// ---------------------------------------------------------------------------------------------
// The in-memory device's own rules.

SimCardConfig sized(std::uint64_t advertisedBytes, std::uint64_t realBytes = 0) {
    SimCardConfig config;
    config.advertisedBytes = advertisedBytes;
    config.realBytes = realBytes;
    return config;
}

TEST(MemoryDeviceTest, RefusesTransfersAnODirectDescriptorWouldRefuse) {
    MemoryDevice device(sized(kMiB));
    // Two sectors long so that the odd spans below, 513 bytes or 512 bytes from address 1 on, stay
    // inside the buffer.
    AlignedBuffer buffer(2 * kSector);
    struct Case {
        const char* name;
        std::uint64_t offset;
        std::span<std::byte> span;
    };
    // Each case breaks one rule and keeps the other two, so EINVAL can be put down to that rule.
    const Case cases[] = {
        {"offset inside a sector", 100, buffer.span().first(kSector)},
        {"length not whole sectors", 0, buffer.span().first(kSector + 1)},
        {"buffer not aligned", 0, buffer.span().subspan(1, kSector)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto read = device.readAt(c.offset, c.span);
        ASSERT_FALSE(read.has_value());
        EXPECT_EQ(read.error().code, EINVAL);
        auto write = device.writeAt(c.offset, c.span);
        ASSERT_FALSE(write.has_value());
        EXPECT_EQ(write.error().code, EINVAL);
    }
}

TEST(MemoryDeviceTest, CountsEveryCallAndStoresTheRealCapacity) {
    MemoryDevice device(sized(4 * kMiB, kMiB));
    EXPECT_EQ(device.contents().size(), kMiB);
    AlignedBuffer buffer = filled(kSector, 6);
    // 1 MiB + 512 wraps to 512 in the 1 MiB that is stored, so the data lands in the second sector
    // of contents().
    ASSERT_TRUE(device.writeAt(kMiB + kSector, buffer.span()));
    ASSERT_TRUE(device.readAt(0, buffer.span()));
    // This must be the last read: it leaves the second sector in the buffer, which is then
    // compared with the stored bytes at that place.
    ASSERT_TRUE(device.readAt(kSector, buffer.span()));
    EXPECT_EQ(device.writeCalls(), 1u);
    EXPECT_EQ(device.readCalls(), 2u);
    EXPECT_EQ(std::memcmp(device.contents().data() + kSector, buffer.data(), kSector), 0);
}

} // namespace
} // namespace quilvorn::testing
