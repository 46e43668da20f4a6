// Stamps and what a sector read back is taken for, and the arithmetic of the verdict.

#include "engines/fake/sector_runs.h"
#include "engines/fake/stamp.h"

#include <array>
#include <cstring>
#include <gtest/gtest.h>
#include <vector>

namespace quilvorn::testing {
namespace {

using engines::kStampBytes;
using engines::StampState;

// Builds sectors of stamps in memory, alters or rearranges them, and checks how the stamp readers
// judge the result; no device is involved. The stamps helper supplies the data for all the tests,
// so writing with FillStamps and reading back with ReadStamp, StampPattern or AppendStampRuns must
// agree on salt, offset and round. The first tests judge single sectors, the next one the
// whole-sector prefix that passes, and the last ones the runs, alias pairs and divisor arithmetic.
// Nothing is shared between tests but this salt, so they can run in any order.
constexpr std::uint64_t kSalt = 0x5eed1234abcd0001ull;

// The offset is that of the first sector; each later one is stamped for a place kStampBytes
// further on. Another salt stands for another run of the check.
std::vector<std::byte> stamps(std::uint64_t offset, std::size_t count, std::uint64_t round,
                              std::uint64_t salt = kSalt) {
    std::vector<std::byte> data(count * kStampBytes);
    engines::FillStamps(data, salt, offset, round);
    return data;
}

// Steps of 37 bytes spread the flips: bytes 0, 37, 74 with bits 0, 1, 2. A bit hit twice would
// flip back and the count would be too low; as 37 is odd, a power-of-two size gives a new byte
// each time until count exceeds the size.
void flipBits(std::vector<std::byte>& data, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        data[(i * 37) % data.size()] ^= std::byte{1} << (i % 8);
    }
}

TEST(StampTest, ASectorReadBackIsTakenForWhatItHolds) {
    struct Case {
        const char* name;
        std::vector<std::byte> sector;
        StampState state;
        std::uint64_t offset;  // named by the stamp (own, other round, alias)
        std::uint32_t changed; // bits
        std::uint8_t blankByte;
    };
    auto changed = [](std::size_t bits) {
        auto sector = stamps(8192, 1, 3);
        flipBits(sector, bits);
        return sector;
    };
    // The altered offset would name a far-away place, yet the reading must still give 8192 with
    // one changed bit, not an alias.
    auto header = [] {
        auto sector = stamps(8192, 1, 3);
        sector[3] ^= std::byte{0x10}; // one bit of the offset
        return sector;
    };
    auto filled = [](std::uint8_t value) {
        return std::vector<std::byte>(kStampBytes, std::byte{value});
    };
    // Neither one repeated byte nor near any stamp: the bytes start 7, 138, 13, so the sector must
    // not pass for Blank or Changed.
    std::vector<std::byte> noise(kStampBytes);
    for (std::size_t i = 0; i < noise.size(); ++i) {
        noise[i] = static_cast<std::byte>((i * 131 + 7) & 0xFF);
    }
    // Expectations hold for a read at 8192 in round 3. A stamp of another offset is an Alias even
    // when its round differs too, and the pair around kChangedBitLimit pins the limit as
    // inclusive: one bit more makes the sector Foreign, with no changed bits reported.
    const Case cases[] = {
        {"its own stamp", stamps(8192, 1, 3), StampState::Own, 8192, 0, 0},
        {"an earlier round of its own", stamps(8192, 1, 2), StampState::OtherRound, 8192, 0, 0},
        {"another offset's stamp", stamps(1 << 20, 1, 3), StampState::Alias, 1 << 20, 0, 0},
        {"another offset, another round", stamps(4096, 1, 1), StampState::Alias, 4096, 0, 0},
        {"one bit changed", changed(1), StampState::Changed, 8192, 1, 0},
        {"a bit of the offset changed", header(), StampState::Changed, 8192, 1, 0},
        {"as many bits changed as still count", changed(engines::kChangedBitLimit),
         StampState::Changed, 8192, engines::kChangedBitLimit, 0},
        {"too many bits changed", changed(engines::kChangedBitLimit + 1), StampState::Foreign, 0, 0,
         0},
        {"another run's stamp of the same place", stamps(8192, 1, 3, kSalt + 1),
         StampState::Foreign, 0, 0, 0},
        {"zeros", filled(0x00), StampState::Blank, 0, 0, 0x00},
        {"ones", filled(0xFF), StampState::Blank, 0, 0, 0xFF},
        {"other data", noise, StampState::Foreign, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto reading = engines::ReadStamp(c.sector, kSalt, 8192, 3);
        EXPECT_EQ(reading.state, c.state);
        // Blank and Foreign sectors name no place, so their offset in the table is only a filler
        // and is not compared.
        if (c.state == StampState::Own || c.state == StampState::OtherRound ||
            c.state == StampState::Alias || c.state == StampState::Changed) {
            EXPECT_EQ(reading.offset, c.offset);
        }
        EXPECT_EQ(reading.changedBits, c.changed);
        EXPECT_EQ(reading.blankByte, c.blankByte);
    }
}

TEST(StampTest, NoTwoSectorsOfARunAreAlike) {
    const auto data = stamps(0, 64, 1);
    // Compares each pair once, 64 * 63 / 2 = 2016 of them; two equal sectors would make an alias
    // impossible to tell from the place itself.
    for (std::size_t a = 0; a < 64; ++a) {
        for (std::size_t b = a + 1; b < 64; ++b) {
            EXPECT_NE(std::memcmp(data.data() + a * kStampBytes, data.data() + b * kStampBytes,
                                  kStampBytes),
                      0)
                << a << " " << b;
        }
        const auto reading = engines::ReadStamp(
            std::span(data).subspan(a * kStampBytes, kStampBytes), kSalt, a * kStampBytes, 1);
        EXPECT_EQ(reading.state, StampState::Own) << a;
    }
}

// The quick test of a read pass: whole sectors that are exactly their own stamps, up to the
// first that is not, whichever word of it differs.
TEST(StampTest, OwnPrefixEndsAtTheFirstSectorThatIsNotItsOwn) {
    const engines::StampPattern pattern(kSalt);
    constexpr std::size_t kSectors = 6;
    struct Case {
        const char* name;
        std::size_t sector; // the odd one
        std::size_t byte;   // flipped there; kStampBytes: the sector replaced instead
        std::vector<std::byte> replacement;
    };
    // Bytes 0, 9, 23, 24 and 32 fall in the first five 8-byte words, one in each, so a comparison
    // that skips a word is caught. The replacements are whole stamps or blanks: one has the right
    // round but a wrong offset, one the right offset but round 3 instead of 4.
    const Case cases[] = {
        {"offset word", 2, 0, {}},
        {"round word", 2, 9, {}},
        {"check word", 2, 23, {}},
        {"first body word", 2, 24, {}},
        {"first vector word", 2, 32, {}},
        {"last byte", 2, kStampBytes - 1, {}},
        {"first sector", 0, 100, {}},
        {"last sector", kSectors - 1, 300, {}},
        {"another sector's stamp", 3, kStampBytes, stamps(1 << 20, 1, 4)},
        {"an earlier round", 1, kStampBytes, stamps(kStampBytes, 1, 3)},
        {"zeros", 4, kStampBytes, std::vector<std::byte>(kStampBytes)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto data = stamps(0, kSectors, 4);
        std::byte* odd = data.data() + c.sector * kStampBytes;
        if (c.byte < kStampBytes) {
            odd[c.byte] ^= std::byte{0x40};
        } else {
            std::memcpy(odd, c.replacement.data(), kStampBytes);
        }
        // The result is in bytes and counts whole sectors only: with sector 2 odd it is 2 *
        // kStampBytes, wherever in the sector the flip lies.
        EXPECT_EQ(pattern.ownPrefix(data, 0, 4), c.sector * kStampBytes);
        // Seen from the odd sector on, nothing passes; from the next one, the rest.
        EXPECT_EQ(pattern.ownPrefix(std::span(data).subspan(c.sector * kStampBytes),
                                    c.sector * kStampBytes, 4),
                  0u);
        // The offset moves along with the subspan, or good sectors would look like aliases. With
        // sector 2 odd, 6 - 2 - 1 = 3 sectors pass; with the last one odd the span is empty and
        // the answer is 0.
        EXPECT_EQ(pattern.ownPrefix(std::span(data).subspan((c.sector + 1) * kStampBytes),
                                    (c.sector + 1) * kStampBytes, 4),
                  (kSectors - c.sector - 1) * kStampBytes);
    }
    const auto whole = stamps(0, kSectors, 4);
    EXPECT_EQ(pattern.ownPrefix(whole, 0, 4), whole.size());
    // Intact stamps fail at the first sector when the expected round or offset is wrong.
    EXPECT_EQ(pattern.ownPrefix(whole, 0, 5), 0u);
    EXPECT_EQ(pattern.ownPrefix(whole, kStampBytes, 4), 0u);
}

// Runs of sectors that fared alike: an alias run keeps one distance, so that one pair stands
// for all its sectors.
TEST(SectorRunsTest, SectorsThatFareAlikeFormOneRun) {
    std::vector<std::byte> data;
    const auto own = stamps(0, 4, 1);
    const auto alias = stamps(1 << 20, 3, 1);       // sectors 4..6 hold 1 MiB.. (one distance)
    const auto otherAlias = stamps(3u << 20, 1, 1); // sector 7: another distance
    const std::vector<std::byte> zeros(2 * kStampBytes, std::byte{0});
    // The order sets the layout: sectors 0 to 3 own, 4 to 6 alias, 7 the other alias, 8 and 9
    // zeros.
    for (const auto* part : {&own, &alias, &otherAlias, &zeros}) {
        data.insert(data.end(), part->begin(), part->end());
    }
    std::vector<engines::SectorRun> runs;
    engines::AppendStampRuns(runs, data, 0, kSalt, 1);

    // Sectors 4 to 6 and sector 7 are all aliases, but the jump in distance splits them into two
    // runs. The end of a run is exclusive, and heldOffset is the place named by its first sector.
    ASSERT_EQ(runs.size(), 4u);
    EXPECT_EQ(runs[0].fate, engines::SectorFate::Own);
    EXPECT_EQ(runs[0].end, 4 * kStampBytes);
    EXPECT_EQ(runs[1].fate, engines::SectorFate::Alias);
    EXPECT_EQ(runs[1].begin, 4 * kStampBytes);
    EXPECT_EQ(runs[1].end, 7 * kStampBytes);
    EXPECT_EQ(runs[1].heldOffset, 1u << 20);
    EXPECT_EQ(runs[2].heldOffset, 3u << 20);
    EXPECT_EQ(runs[3].fate, engines::SectorFate::Blank);

    const auto pairs = engines::AliasPairsOf(runs);
    ASSERT_EQ(pairs.size(), 2u);
    EXPECT_EQ(pairs[0].distance(), (1u << 20) - 4 * kStampBytes);
    // Aliases do not count as lost here: the first lost sector is the blank one at 8, and the
    // highest kept end below it is also 8, just past alias sector 7.
    EXPECT_EQ(engines::FirstLostBelow(runs, ~0ull), 8 * kStampBytes);
    EXPECT_EQ(engines::HighestKeptBelow(runs, 8 * kStampBytes), 8 * kStampBytes);
    EXPECT_TRUE(engines::AllLostIn(runs, 8 * kStampBytes, 10 * kStampBytes));
    EXPECT_FALSE(engines::AllLostIn(runs, 3 * kStampBytes, 10 * kStampBytes));
}

TEST(SectorRunsTest, DivisorsAndCommonDivisors) {
    // Divisors come in ascending order, and the root of a square is listed once, as 7 for 49.
    EXPECT_EQ(engines::DivisorsOf(12), (std::vector<std::uint64_t>{1, 2, 3, 4, 6, 12}));
    EXPECT_EQ(engines::DivisorsOf(49), (std::vector<std::uint64_t>{1, 7, 49}));
    EXPECT_EQ(engines::DivisorsOf(1), (std::vector<std::uint64_t>{1}));
    // Zero is neutral, so the other number comes back unchanged. For 6 and 9 MiB the remainders
    // run 3, then 0, which leaves 3 MiB.
    EXPECT_EQ(engines::GreatestCommonDivisor(0, 3 << 20), 3u << 20);
    EXPECT_EQ(engines::GreatestCommonDivisor(6u << 20, 9u << 20), 3u << 20);
}

} // namespace
} // namespace quilvorn::testing
