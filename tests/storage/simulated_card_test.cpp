// The faults of the test media: EIO ranges, counterfeit wrap-around and corrupt reads, on the
// in-memory device and on the FUSE-backed simulated card seen through a real loop device.

#include "storage/aligned_buffer.h"
#include "storage/raw_device.h"
#include "support/simulated_media.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

namespace quilvorn::testing {
namespace {

using storage::AlignedBuffer;
using storage::BlockDevice;
using storage::IoOp;

constexpr std::uint32_t kSector = 512;
constexpr std::uint64_t kMiB = 1ull << 20;

enum class Medium { Memory, Card };

std::string mediumName(Medium medium) {
    return medium == Medium::Memory ? "Memory" : "Card";
}

// A faulty medium behind the BlockDevice interface. For the card, the RawDevice is declared
// after the card so that it closes before the card tears down.
struct OpenedMedium {
    // Failure does not throw: memory and raw stay empty, whyNot holds the reason, and device()
    // then returns null.
    OpenedMedium(Medium medium, const SimCardConfig& config)
        : card(medium == Medium::Card ? SimulatedCard::create(config, &whyNot) : std::nullopt) {
        if (medium == Medium::Memory) {
            memory = std::make_unique<MemoryDevice>(config);
            return;
        }
        if (!card) {
            return;
        }
        auto opened = storage::RawDevice::open(card->devicePath(), storage::AccessMode::ReadWrite);
        if (!opened) {
            whyNot = "cannot open " + card->devicePath() + ": " + opened.error().message();
            return;
        }
        raw.emplace(std::move(*opened));
    }

    BlockDevice* device() {
        if (memory) {
            return memory.get();
        }
        return raw ? &*raw : nullptr;
    }

    // Declared before card because members are initialised in declaration order and the
    // constructor hands &whyNot to SimulatedCard::create in card's initialiser.
    std::string whyNot;
    std::unique_ptr<MemoryDevice> memory;
    std::optional<SimulatedCard> card;
    std::optional<storage::RawDevice> raw;
};

// GTEST_SKIP returns from the enclosing function, so this has to expand directly in the test body.
// It is not wrapped in a block, since var must stay in scope for the rest of the test.
#define OPEN_MEDIUM_OR_SKIP(var, medium, config)                                                   \
    OpenedMedium var((medium), (config));                                                          \
    if (var.device() == nullptr) {                                                                 \
        GTEST_SKIP() << var.whyNot;                                                                \
    }

// The i / kSector term keeps neighbouring sectors apart: 512 * 31 is a multiple of 256, so without
// it each sector would hold the same bytes. With seed 1, byte 0 is 7 and byte 512 is 8. The
// pattern repeats after 256 sectors, or 128 KiB.
AlignedBuffer filled(std::size_t sizeBytes, unsigned seed) {
    AlignedBuffer buffer(sizeBytes);
    for (std::size_t i = 0; i < sizeBytes; ++i) {
        buffer.data()[i] = static_cast<std::byte>((i * 31 + seed * 7 + i / kSector) & 0xFF);
    }
    return buffer;
}

bool sameBytes(const AlignedBuffer& a, const AlignedBuffer& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size()) == 0;
}

// ---------------------------------------------------------------------------------------------
// EIO ranges, probed one sector at a time around the range.

struct ErrorRangeCase {
    const char* name;
    IoOp op; // which direction fails
    // Half-open: begin is included and end is not. Neither needs to lie on a sector boundary.
    ByteRange range;
};

constexpr std::uint64_t kErrorMediumBytes = 4 * kMiB;

// The ranges cover a whole sector, a single byte, a stretch that straddles sectors, and both ends
// of the medium, once per direction. ReadAcrossSectors runs from 1048476 to 1049576 and so touches
// three sectors, 2047 to 2049.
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

class ErrorRangeTest : public ::testing::TestWithParam<std::tuple<Medium, ErrorRangeCase>> {};

// Walks from two sectors before the range to two after it, cut off at the ends of the medium, and
// tries both directions on each sector. A fault may hit only its own direction and only the
// sectors the range touches.
TEST_P(ErrorRangeTest, FailsWithEioOnlyOnSectorsTouchingTheRange) {
    const auto& [medium, c] = GetParam();
    SimCardConfig config;
    config.advertisedBytes = kErrorMediumBytes;
    (c.op == IoOp::Read ? config.readErrors : config.writeErrors).push_back(c.range);
    OPEN_MEDIUM_OR_SKIP(opened, medium, config);
    BlockDevice& device = *opened.device();

    // Rounds begin down and end up to whole sectors. For 100000 to 100001 that gives 99840 to
    // 100352, one bad sector, and the loop probes five, from 98816 up to 101376.
    const std::uint64_t firstBad = c.range.begin / kSector * kSector;
    const std::uint64_t endBad = (c.range.end + kSector - 1) / kSector * kSector;
    // The offsets are unsigned, so for a range at the start of the medium the subtraction would
    // wrap without this test.
    const std::uint64_t from = firstBad >= 2 * kSector ? firstBad - 2 * kSector : 0;
    const std::uint64_t to = std::min(endBad + 2 * kSector, config.advertisedBytes);

    for (std::uint64_t at = from; at < to; at += kSector) {
        SCOPED_TRACE("sector at byte " + std::to_string(at));
        AlignedBuffer data = filled(kSector, static_cast<unsigned>(at / kSector));
        const bool bad = at >= firstBad && at < endBad;

        auto failing =
            c.op == IoOp::Read ? device.readAt(at, data.span()) : device.writeAt(at, data.span());
        if (bad) {
            ASSERT_FALSE(failing.has_value());
            EXPECT_EQ(failing.error().code, EIO);
            // A one-sector request leaves no doubt about the address, so both media must name it
            // exactly, unlike the large transfer below.
            EXPECT_EQ(failing.error().offset, at);
            EXPECT_EQ(failing.error().op, c.op);
        } else {
            ASSERT_TRUE(failing.has_value()) << failing.error().message();
            EXPECT_EQ(*failing, kSector);
        }

        // The other direction is unaffected by the range.
        auto other =
            c.op == IoOp::Read ? device.writeAt(at, data.span()) : device.readAt(at, data.span());
        ASSERT_TRUE(other.has_value()) << other.error().message();
        EXPECT_EQ(*other, kSector);
    }
}

// One request that contains a bad sector has to fail as a whole instead of returning a short
// count.
TEST_P(ErrorRangeTest, LargeTransferOverTheRangeFails) {
    const auto& [medium, c] = GetParam();
    SimCardConfig config;
    config.advertisedBytes = kErrorMediumBytes;
    (c.op == IoOp::Read ? config.readErrors : config.writeErrors).push_back(c.range);
    OPEN_MEDIUM_OR_SKIP(opened, medium, config);
    BlockDevice& device = *opened.device();

    // A 64 KiB unit that holds the range's first sector somewhere after its start.
    const std::uint64_t firstBad = c.range.begin / kSector * kSector;
    const std::uint64_t unit = 64 * 1024;
    // Rounded down to a unit boundary and capped so that the transfer stays on the medium. The
    // byte at 100000 gives firstBad 99840 and start 65536. For the range across 1 MiB, start is
    // 983040 and the unit ends at 1 MiB, so it holds just the first of the three bad sectors.
    const std::uint64_t start = std::min(firstBad / unit * unit, config.advertisedBytes - unit);
    AlignedBuffer data = filled(unit, 3);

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

// Two media times ten ranges give 20 instances of each test. The names, such as
// Card_ReadLastSector, must be unique and use only letters, digits and underscores, as gtest
// demands.
INSTANTIATE_TEST_SUITE_P(Media, ErrorRangeTest,
                         ::testing::Combine(::testing::Values(Medium::Memory, Medium::Card),
                                            ::testing::ValuesIn(kErrorRangeCases)),
                         [](const auto& p) {
                             return mediumName(std::get<0>(p.param)) + "_" +
                                    std::get<1>(p.param).name;
                         });

// ---------------------------------------------------------------------------------------------
// Counterfeit capacity, corrupt reads.

class FaultyMediumTest : public ::testing::TestWithParam<Medium> {};

// With 2 MiB behind 8 MiB advertised, an address is taken modulo 2 MiB: 6 MiB + 4096 reaches the
// same bytes as 4096.
TEST_P(FaultyMediumTest, WrappedMediumReturnsTheDataOfTheAliasedAddress) {
    SimCardConfig config;
    config.advertisedBytes = 8 * kMiB;
    config.realBytes = 2 * kMiB;
    OPEN_MEDIUM_OR_SKIP(opened, GetParam(), config);
    BlockDevice& device = *opened.device();
    EXPECT_EQ(device.sizeBytes(), 8 * kMiB);

    const AlignedBuffer first = filled(4096, 1);
    ASSERT_TRUE(device.writeAt(4096, first.span()));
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
    // The first 4096 bytes end exactly at 2 MiB and the other 4096 land at address 0, so the read
    // from there is compared with the second half of across.
    ASSERT_TRUE(device.writeAt(2 * kMiB - 4096, across.span()));
    AlignedBuffer low(4096);
    ASSERT_TRUE(device.readAt(0, low.span()));
    EXPECT_EQ(std::memcmp(low.data(), across.data() + 4096, 4096), 0);
}

// Corruption differs from an error range in two ways: the call succeeds with the full length, and
// only the bytes inside the range change, even where it begins or ends inside a sector.
TEST_P(FaultyMediumTest, CorruptRangeReadsBackAlteredWithoutError) {
    SimCardConfig config;
    config.advertisedBytes = 4 * kMiB;
    // Byte 1000 lies in sector 1 and byte 2999 in sector 5, both away from a sector edge, so their
    // neighbours 999 and 3000 must come back intact.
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
        const bool corrupt = i >= 1000 && i < 3000;
        // XOR with a fixed mask makes the damage predictable, so each altered byte can be checked
        // exactly instead of merely found different.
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

INSTANTIATE_TEST_SUITE_P(Media, FaultyMediumTest, ::testing::Values(Medium::Memory, Medium::Card),
                         [](const auto& p) { return mediumName(p.param); });

// ---------------------------------------------------------------------------------------------
// The in-memory device's own rules.

SimCardConfig sized(std::uint64_t advertisedBytes, std::uint64_t realBytes = 0) {
    SimCardConfig config;
    config.advertisedBytes = advertisedBytes;
    config.realBytes = realBytes;
    return config;
}

// Each case breaks one rule and keeps the other two, so an EINVAL can be traced to that rule. The
// buffer is two sectors long so that 513 bytes, and a sector starting at byte 1, both fit.
TEST(MemoryDeviceTest, RefusesTransfersAnODirectDescriptorWouldRefuse) {
    MemoryDevice device(sized(kMiB));
    AlignedBuffer buffer(2 * kSector);
    struct Case {
        const char* name;
        std::uint64_t offset;
        std::span<std::byte> span;
    };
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
    // The address wraps at the real 1 MiB, so the write lands at byte 512 of the store.
    ASSERT_TRUE(device.writeAt(kMiB + kSector, buffer.span()));
    ASSERT_TRUE(device.readAt(0, buffer.span()));
    ASSERT_TRUE(device.readAt(kSector, buffer.span()));
    EXPECT_EQ(device.writeCalls(), 1u);
    EXPECT_EQ(device.readCalls(), 2u);
    // The last read has overwritten buffer, so this compares the store with what readAt returned
    // for the same address, not with the pattern from filled.
    EXPECT_EQ(std::memcmp(device.contents().data() + kSector, buffer.data(), kSector), 0);
}

} // namespace
} // namespace quilvorn::testing
