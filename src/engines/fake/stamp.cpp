#include "stamp.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

namespace quilvorn::engines {

namespace {

constexpr std::size_t kWords = kStampBytes / sizeof(std::uint64_t);
constexpr std::size_t kHeaderWords = 3; // offset, round, check
constexpr std::uint64_t kGolden = 0x9e3779b97f4a7c15ull;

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

// The body words of a stamp: SplitMix64 seeded with its check.
template <class Visit> void forEachBodyWord(std::uint64_t check, Visit visit) {
    std::uint64_t state = check;
    for (std::size_t w = kHeaderWords; w < kWords; ++w) {
        state += kGolden;
        visit(w, mix(state));
    }
}

void writeOne(std::byte* sector, std::uint64_t salt, std::uint64_t offset, std::uint64_t round) {
    const std::uint64_t check = StampCheck(salt, offset, round);
    storeWord(sector, offset);
    storeWord(sector + 8, round);
    storeWord(sector + 16, check);
    forEachBodyWord(check, [&](std::size_t w, std::uint64_t word) {
        storeWord(sector + w * sizeof(std::uint64_t), word);
    });
}

// Bits in which the sector differs from the stamp of (offset, round).
std::uint32_t distanceToStamp(const std::byte* sector, std::uint64_t salt, std::uint64_t offset,
                              std::uint64_t round) {
    const std::uint64_t check = StampCheck(salt, offset, round);
    std::uint32_t bits = static_cast<std::uint32_t>(std::popcount(loadWord(sector) ^ offset) +
                                                    std::popcount(loadWord(sector + 8) ^ round) +
                                                    std::popcount(loadWord(sector + 16) ^ check));
    forEachBodyWord(check, [&](std::size_t w, std::uint64_t word) {
        bits += static_cast<std::uint32_t>(
            std::popcount(loadWord(sector + w * sizeof(std::uint64_t)) ^ word));
    });
    return bits;
}

} // namespace

std::uint64_t StampCheck(std::uint64_t salt, std::uint64_t offset, std::uint64_t round) {
    return mix(salt ^ mix(offset ^ mix(round + kGolden)));
}

void FillStamps(std::span<std::byte> buffer, std::uint64_t salt, std::uint64_t firstOffset,
                std::uint64_t round) {
    for (std::size_t at = 0; at + kStampBytes <= buffer.size(); at += kStampBytes) {
        writeOne(buffer.data() + at, salt, firstOffset + at, round);
    }
}

StampReading ReadStamp(std::span<const std::byte> sector, std::uint64_t salt,
                       std::uint64_t expectedOffset, std::uint64_t expectedRound) {
    StampReading reading;
    const std::byte* data = sector.data();
    const std::uint64_t offset = loadWord(data);
    const std::uint64_t round = loadWord(data + 8);
    if (loadWord(data + 16) == StampCheck(salt, offset, round)) {
        const std::uint32_t bits = distanceToStamp(data, salt, offset, round);
        if (bits == 0) {
            reading.offset = offset;
            reading.round = round;
            reading.state = offset != expectedOffset ? StampState::Alias
                            : round != expectedRound ? StampState::OtherRound
                                                     : StampState::Own;
            return reading;
        }
    }
    // A damaged header or body: near enough to its own stamp, it is that stamp with bits
    // changed.
    const std::uint32_t bits = distanceToStamp(data, salt, expectedOffset, expectedRound);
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

} // namespace quilvorn::engines
