#include "stamp.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace quilvorn::engines {

namespace {

constexpr std::uint64_t kGolden = 0x9e3779b97f4a7c15ull;
// Words 0 and 1 hold the offset and the round; from word 2 on a stamp is block XOR check, and
// block word 2 is 0, so that word 2 is the check itself.
constexpr std::size_t kCheckWord = 2;

// The finaliser of SplitMix64: a fast mix with full avalanche.
std::uint64_t mix(std::uint64_t z) {
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
}

std::uint64_t loadWord(const std::byte* at) {
    std::uint64_t value = 0;
    std::memcpy(&value, at, sizeof(value));
    if constexpr (std::endian::native == std::endian::big) {
        value = __builtin_bswap64(value);
    }
    return value;
}

void storeWord(std::byte* at, std::uint64_t value) {
    if constexpr (std::endian::native == std::endian::big) {
        value = __builtin_bswap64(value);
    }
    std::memcpy(at, &value, sizeof(value));
}

inline std::uint64_t checkOf(std::uint64_t salt, std::uint64_t offset, std::uint64_t round) {
    return mix(salt ^ mix(offset ^ mix(round + kGolden)));
}

using Block = std::array<std::uint64_t, kStampBytes / sizeof(std::uint64_t)>;

// The two loops that run over every byte of a stamped pass, built for AVX2 besides, taken where
// the processor has it.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define QUILVORN_VECTOR_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define QUILVORN_VECTOR_CLONES
#endif

QUILVORN_VECTOR_CLONES
void fillSectors(std::byte* out, std::size_t sectors, const Block& stampBlock, std::uint64_t salt,
                 std::uint64_t firstOffset, std::uint64_t round) {
    // A copy the stores cannot alias, so that the loop runs on vectors.
    const Block block = stampBlock;
    for (std::size_t i = 0; i < sectors; ++i) {
        std::byte* sector = out + i * kStampBytes;
        const std::uint64_t offset = firstOffset + i * kStampBytes;
        const std::uint64_t check = checkOf(salt, offset, round);
        for (std::size_t w = 0; w < block.size(); ++w) {
            storeWord(sector + w * sizeof(std::uint64_t), block[w] ^ check);
        }
        storeWord(sector, offset);
        storeWord(sector + sizeof(std::uint64_t), round);
    }
}

// How many sectors from the start hold exactly their own stamps.
QUILVORN_VECTOR_CLONES
std::size_t matchingSectors(const std::byte* data, std::size_t sectors, const Block& block,
                            std::uint64_t salt, std::uint64_t firstOffset, std::uint64_t round) {
    for (std::size_t i = 0; i < sectors; ++i) {
        const std::byte* sector = data + i * kStampBytes;
        const std::uint64_t offset = firstOffset + i * kStampBytes;
        const std::uint64_t check = checkOf(salt, offset, round);
        // Four words one by one, so that the rest fills whole vectors.
        std::uint64_t differ = (loadWord(sector) ^ offset) | (loadWord(sector + 8) ^ round) |
                               (loadWord(sector + 16) ^ check) |
                               (loadWord(sector + 24) ^ block[3] ^ check);
        for (std::size_t w = 4; w < block.size(); ++w) {
            differ |= loadWord(sector + w * sizeof(std::uint64_t)) ^ block[w] ^ check;
        }
        if (differ != 0) {
            return i;
        }
    }
    return sectors;
}

} // namespace

std::uint64_t StampCheck(std::uint64_t salt, std::uint64_t offset, std::uint64_t round) {
    return checkOf(salt, offset, round);
}

StampPattern::StampPattern(std::uint64_t salt) : m_salt(salt) {
    // SplitMix64 seeded with the salt.
    std::uint64_t state = mix(salt ^ kGolden);
    for (std::size_t w = kCheckWord + 1; w < kWords; ++w) {
        state += kGolden;
        m_block[w] = mix(state);
    }
}

void StampPattern::fill(std::span<std::byte> buffer, std::uint64_t firstOffset,
                        std::uint64_t round) const {
    fillSectors(buffer.data(), buffer.size() / kStampBytes, m_block, m_salt, firstOffset, round);
}

bool StampPattern::matches(const std::byte* sector, std::uint64_t offset,
                           std::uint64_t round) const {
    return matchingSectors(sector, 1, m_block, m_salt, offset, round) == 1;
}

// Bits in which the sector differs from the stamp of (offset, round).
std::uint32_t StampPattern::distance(const std::byte* sector, std::uint64_t offset,
                                     std::uint64_t round) const {
    const std::uint64_t check = checkOf(m_salt, offset, round);
    auto bits = static_cast<std::uint32_t>(std::popcount(loadWord(sector) ^ offset) +
                                           std::popcount(loadWord(sector + 8) ^ round));
    for (std::size_t w = kCheckWord; w < kWords; ++w) {
        bits += static_cast<std::uint32_t>(
            std::popcount(loadWord(sector + w * sizeof(std::uint64_t)) ^ m_block[w] ^ check));
    }
    return bits;
}

std::size_t StampPattern::ownPrefix(std::span<const std::byte> data, std::uint64_t firstOffset,
                                    std::uint64_t round) const {
    return matchingSectors(data.data(), data.size() / kStampBytes, m_block, m_salt, firstOffset,
                           round) *
           kStampBytes;
}

StampReading StampPattern::read(std::span<const std::byte> sector, std::uint64_t expectedOffset,
                                std::uint64_t expectedRound) const {
    StampReading reading;
    const std::byte* data = sector.data();
    if (matches(data, expectedOffset, expectedRound)) {
        reading.state = StampState::Own;
        reading.offset = expectedOffset;
        reading.round = expectedRound;
        return reading;
    }
    const std::uint64_t offset = loadWord(data);
    const std::uint64_t round = loadWord(data + 8);
    if (loadWord(data + 8 * kCheckWord) == StampCheck(m_salt, offset, round) &&
        matches(data, offset, round)) {
        reading.offset = offset;
        reading.round = round;
        reading.state = offset != expectedOffset ? StampState::Alias
                        : round != expectedRound ? StampState::OtherRound
                                                 : StampState::Own;
        return reading;
    }
    // A damaged header or body: near enough to its own stamp, it is that stamp with bits
    // changed.
    const std::uint32_t bits = distance(data, expectedOffset, expectedRound);
    if (bits <= kChangedBitLimit) {
        reading.state = StampState::Changed;
        reading.offset = expectedOffset;
        reading.round = expectedRound;
        reading.changedBits = bits;
        return reading;
    }
    for (const std::uint8_t blank : {std::uint8_t{0x00}, std::uint8_t{0xFF}}) {
        if (std::all_of(sector.begin(), sector.begin() + kStampBytes,
                        [&](std::byte b) { return static_cast<std::uint8_t>(b) == blank; })) {
            reading.state = StampState::Blank;
            reading.blankByte = blank;
            return reading;
        }
    }
    reading.state = StampState::Foreign;
    return reading;
}

void FillStamps(std::span<std::byte> buffer, std::uint64_t salt, std::uint64_t firstOffset,
                std::uint64_t round) {
    StampPattern(salt).fill(buffer, firstOffset, round);
}

StampReading ReadStamp(std::span<const std::byte> sector, std::uint64_t salt,
                       std::uint64_t expectedOffset, std::uint64_t expectedRound) {
    return StampPattern(salt).read(sector, expectedOffset, expectedRound);
}

} // namespace quilvorn::engines
