#pragma once

// Stamped sectors: every 512-byte sector written by a check carries its own byte offset, the
// round it was written in and a check value bound to a per-run salt, so that reading it back
// tells apart its own data, a dropped write, another address's data (shared storage) and
// anything else. Layout of one stamp (integers little endian):
//
//   0      8       16      24                                           512
//   |offset|round  |check  |the salt's block, every word XOR check .....|
//
// check = StampCheck(salt, offset, round). The block is 512 bytes drawn once per salt from a
// generator seeded with it; XOR with a key of the sector's own makes every sector's bytes
// differ from every other's in every word, and lets stamps be made and compared at memory
// speed. A stamp of another run (another salt) fails the check, so no earlier run's data
// passes for this one.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace quilvorn::engines {

inline constexpr std::size_t kStampBytes = 512;
// A sector whose bits differ from its own stamp in at most this many places counts as its own
// data with bits changed; anything further off is someone else's data.
inline constexpr std::uint32_t kChangedBitLimit = 64;

std::uint64_t StampCheck(std::uint64_t salt, std::uint64_t offset, std::uint64_t round);

// What a sector read back holds, seen from the stamp it should hold.
enum class StampState {
    Own,        // its own stamp of the expected round
    OtherRound, // its own offset from another round: the expected write was dropped
    Alias,      // the intact stamp of another offset of this run: the storage is shared
    Changed,    // its own stamp with a few bits changed
    Blank,      // every byte 0x00, or every byte 0xFF
    Foreign,    // anything else
};

struct StampReading {
    StampState state = StampState::Foreign;
    std::uint64_t offset = 0;      // Own, OtherRound, Alias: the offset the stamp names
    std::uint64_t round = 0;       // Own, OtherRound, Alias: the round it names
    std::uint32_t changedBits = 0; // Changed: how many bits differ
    std::uint8_t blankByte = 0;    // Blank: 0x00 or 0xFF
};

// The stamps of one salt. Make one per run and keep it: it holds the salt's block.
class StampPattern {
public:
    explicit StampPattern(std::uint64_t salt);

    // Writes the stamps of consecutive sectors starting at byte offset firstOffset into
    // buffer, whose size must be a multiple of kStampBytes.
    void fill(std::span<std::byte> buffer, std::uint64_t firstOffset, std::uint64_t round) const;
    // How many bytes from the start of data are whole stamps that match their own stamp of the
    // round exactly, data[0] lying at firstOffset: the quick test of a read pass, which has
    // only the sectors after it to classify.
    [[nodiscard]] std::size_t ownPrefix(std::span<const std::byte> data, std::uint64_t firstOffset,
                                        std::uint64_t round) const;
    // Classifies one sector (kStampBytes) read back from expectedOffset.
    [[nodiscard]] StampReading read(std::span<const std::byte> sector, std::uint64_t expectedOffset,
                                    std::uint64_t expectedRound) const;

private:
    static constexpr std::size_t kWords = kStampBytes / sizeof(std::uint64_t);

    bool matches(const std::byte* sector, std::uint64_t offset, std::uint64_t round) const;
    std::uint32_t distance(const std::byte* sector, std::uint64_t offset,
                           std::uint64_t round) const;

    std::uint64_t m_salt;
    std::array<std::uint64_t, kWords> m_block{};
};

// One-off forms of StampPattern's fill and read, for a few sectors at a time.
void FillStamps(std::span<std::byte> buffer, std::uint64_t salt, std::uint64_t firstOffset,
                std::uint64_t round);
StampReading ReadStamp(std::span<const std::byte> sector, std::uint64_t salt,
                       std::uint64_t expectedOffset, std::uint64_t expectedRound);

} // namespace quilvorn::engines
