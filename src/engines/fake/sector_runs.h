#pragma once

// What the check saw at each place it read, as runs of sectors that fared alike, and the
// arithmetic the verdict is drawn from.

#include "engines/fake/stamp.h"

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace quilvorn::engines {

enum class SectorFate : std::uint8_t {
    Own,        // held its own stamp
    OtherRound, // held its own offset from an earlier round: the write was dropped
    Alias,      // held another offset's stamp: shared storage
    Changed,    // its own stamp with bits changed
    Blank,      // all 0x00 or all 0xFF
    Foreign,    // anything else
    ReadError,  // could not be read (so, keeping the user's data, it was not written either)
    WriteError, // the stamp could not be written
};

// Neither its own data nor an alias: the data written there is gone.
bool IsLost(SectorFate fate);

struct SectorRun {
    std::uint64_t begin = 0;
    std::uint64_t end = 0; // exclusive
    SectorFate fate = SectorFate::Own;
    std::uint64_t heldOffset = 0;  // Alias: the offset whose stamp the first sector held
    int error = 0;                 // ReadError, WriteError: errno
    std::uint8_t blankByte = 0;    // Blank
    std::uint32_t changedBits = 0; // Changed: the most in one sector of the run
};

// Classifies the stamps of data read at offset (whole stamps) and appends them as runs.
void AppendStampRuns(std::vector<SectorRun>& runs, std::span<const std::byte> data,
                     std::uint64_t offset, std::uint64_t salt, std::uint64_t round);

// Two addresses seen sharing storage: `at` held the stamp written to `held`.
struct AliasPair {
    std::uint64_t at = 0;
    std::uint64_t held = 0;
    [[nodiscard]] std::uint64_t low() const { return at < held ? at : held; }
    [[nodiscard]] std::uint64_t high() const { return at < held ? held : at; }
    [[nodiscard]] std::uint64_t distance() const { return high() - low(); }
};
std::vector<AliasPair> AliasPairsOf(std::span<const SectorRun> runs);

std::uint64_t GreatestCommonDivisor(std::uint64_t a, std::uint64_t b);
// Every divisor of n, smallest first.
std::vector<std::uint64_t> DivisorsOf(std::uint64_t n);

// The first lost byte below `below`, if any.
std::optional<std::uint64_t> FirstLostBelow(std::span<const SectorRun> runs, std::uint64_t below);
// The end of the highest byte below `x` seen keeping data (own or alias); 0 if none.
std::uint64_t HighestKeptBelow(std::span<const SectorRun> runs, std::uint64_t x);
// Whether every byte seen in [from, below) was lost.
bool AllLostIn(std::span<const SectorRun> runs, std::uint64_t from, std::uint64_t below);
// The first byte seen keeping its own data in [from, below), if any.
std::optional<std::uint64_t> FirstOwnIn(std::span<const SectorRun> runs, std::uint64_t from,
                                        std::uint64_t below);

} // namespace quilvorn::engines
