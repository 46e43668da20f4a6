/*
 * Turns sectors read back into runs of equal fate and answers range questions about them.
 * AppendStampRuns classifies each sector through ReadStamp and either extends the last run or
 * starts a new one; the query functions then scan the whole list, so they do not need it sorted.
 * Ranges are half open, and Own and Alias both count as kept.
 */
#include "sector_runs.h"

#include <algorithm>
#include <utility>

namespace quilvorn::engines {

namespace {

SectorFate fateOf(StampState state) {
    switch (state) {
    case StampState::Own:
        return SectorFate::Own;
    case StampState::OtherRound:
        return SectorFate::OtherRound;
    case StampState::Alias:
        return SectorFate::Alias;
    case StampState::Changed:
        return SectorFate::Changed;
    case StampState::Blank:
        return SectorFate::Blank;
    case StampState::Foreign:
        break;
    }
    return SectorFate::Foreign;
}

// Whether the sector continues the run: same fate, and an alias of the same distance.
bool continues(const SectorRun& run, const SectorRun& sector) {
    // The blank byte is compared too, so a stretch of 0x00 next to one of 0xFF gives two runs.
    if (run.end != sector.begin || run.fate != sector.fate || run.blankByte != sector.blankByte) {
        return false;
    }
    // The subtraction may wrap below zero, which is harmless as both sides wrap alike: sectors
    // 1024 and 1536 holding stamps 0 and 512 both give -1024 and join.
    return run.fate != SectorFate::Alias ||
           sector.heldOffset - sector.begin == run.heldOffset - run.begin;
}

} // namespace

bool IsLost(SectorFate fate) {
    return fate != SectorFate::Own && fate != SectorFate::Alias;
}

void AppendStampRuns(std::vector<SectorRun>& runs, std::span<const std::byte> data,
                     std::uint64_t offset, std::uint64_t salt, std::uint64_t round) {
    // A tail shorter than one stamp is ignored. The last run may come from an earlier call, so
    // reads of adjacent places join up.
    for (std::size_t at = 0; at + kStampBytes <= data.size(); at += kStampBytes) {
        const StampReading reading =
            ReadStamp(data.subspan(at, kStampBytes), salt, offset + at, round);
        SectorRun sector;
        sector.begin = offset + at;
        sector.end = sector.begin + kStampBytes;
        sector.fate = fateOf(reading.state);
        sector.heldOffset = reading.state == StampState::Alias ? reading.offset : 0;
        sector.blankByte = reading.blankByte;
        sector.changedBits = reading.changedBits;
        if (!runs.empty() && continues(runs.back(), sector)) {
            runs.back().end = sector.end;
            runs.back().changedBits = std::max(runs.back().changedBits, sector.changedBits);
        } else {
            runs.push_back(sector);
        }
    }
}

std::vector<AliasPair> AliasPairsOf(std::span<const SectorRun> runs) {
    std::vector<AliasPair> pairs;
    for (const SectorRun& run : runs) {
        if (run.fate == SectorFate::Alias) {
            pairs.push_back({run.begin, run.heldOffset});
        }
    }
    return pairs;
}

std::uint64_t GreatestCommonDivisor(std::uint64_t a, std::uint64_t b) {
    while (b != 0) {
        // std::exchange hands over the old b after a % b was computed from the old a. For 12 and
        // 18 the pairs run (18, 12), (12, 6), (6, 0), giving 6.
        a = std::exchange(b, a % b);
    }
    return a;
}

std::vector<std::uint64_t> DivisorsOf(std::uint64_t n) {
    std::vector<std::uint64_t> low, high;
    // Stops at the square root, pairing each d with n / d: 12 gives low 1, 2, 3 and high 12, 6, 4,
    // which is appended backwards. The test below keeps the root of a square from appearing twice;
    // n = 0 gives an empty list.
    for (std::uint64_t d = 1; d * d <= n; ++d) {
        if (n % d == 0) {
            low.push_back(d);
            if (d != n / d) {
                high.push_back(n / d);
            }
        }
    }
    low.insert(low.end(), high.rbegin(), high.rend());
    return low;
}

std::optional<std::uint64_t> FirstLostBelow(std::span<const SectorRun> runs, std::uint64_t below) {
    std::optional<std::uint64_t> first;
    for (const SectorRun& run : runs) {
        if (IsLost(run.fate) && run.begin < below) {
            first = std::min(first.value_or(run.begin), run.begin);
        }
    }
    return first;
}

std::uint64_t HighestKeptBelow(std::span<const SectorRun> runs, std::uint64_t x) {
    std::uint64_t highest = 0;
    for (const SectorRun& run : runs) {
        if (!IsLost(run.fate) && run.begin < x) {
            // A run that crosses x counts only up to x.
            highest = std::max(highest, std::min(run.end, x));
        }
    }
    return highest;
}

bool AllLostIn(std::span<const SectorRun> runs, std::uint64_t from, std::uint64_t below) {
    // Also true when no run touches the range, so the caller must know that something was seen
    // there.
    return !FirstOwnIn(runs, from, below).has_value() &&
           std::none_of(runs.begin(), runs.end(), [&](const SectorRun& run) {
               return run.fate == SectorFate::Alias && run.end > from && run.begin < below;
           });
}

std::optional<std::uint64_t> FirstOwnIn(std::span<const SectorRun> runs, std::uint64_t from,
                                        std::uint64_t below) {
    std::optional<std::uint64_t> first;
    for (const SectorRun& run : runs) {
        if (run.fate == SectorFate::Own && run.end > from && run.begin < below) {
            // A run that starts before the range is clipped: [0, 4096) with from 1024 gives 1024.
            first = std::min(first.value_or(~0ull), std::max(run.begin, from));
        }
    }
    return first;
}

} // namespace quilvorn::engines
