#pragma once

// The stamped pattern of the surface test: every sector written carries its own address and
// the run's number (engines/fake/stamp.h), so that the read pass tells apart, per sector, its
// own data, another sector's data (the two share storage: the card is fake), data of an
// earlier write, its own data with bits changed, and anything else.
//
// A StampVerifier follows one read pass in increasing sector order. Consecutive sectors that
// fail the same way (the same kind; for another sector's data, at the same distance) form one
// finding, so that a fake card whose upper half repeats the lower one gives a handful of
// findings, not millions. It also keeps the figures of the pass's summary.

#include "engines/fake/stamp.h"

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace quilvorn::engines {

// The stamps of a surface test use this salt; the run's number goes where a check's round
// goes, so that a stamp of an earlier run names its own sector but another run.
inline constexpr std::uint64_t kSurfaceStampSalt = 0x51756c766f726e31ull;

// The pattern of kSurfaceStampSalt, made once.
const StampPattern& SurfaceStampPattern();

// Fills buffer with the stamps of the sectors from byte offset firstOffset on.
void FillSurfaceStamps(std::span<std::byte> buffer, std::uint64_t firstOffset, std::uint64_t run);

enum class StampFindingKind {
    Aliased,     // holds the data written to another sector of this run
    Stale,       // holds its own address from an earlier write
    Changed,     // its own data with bits changed
    Overwritten, // neither this run's stamp nor a known one
};

// Sectors [firstSector, firstSector + sectors) that failed the same way.
struct StampFinding {
    StampFindingKind kind = StampFindingKind::Overwritten;
    std::uint64_t firstSector = 0;
    std::uint64_t sectors = 1;
    std::uint64_t heldSector = 0;      // Aliased: the sector whose data firstSector holds
    std::uint32_t changedBits = 0;     // Changed: bits that differ (one sector)
    std::optional<std::uint8_t> blank; // Overwritten: every byte is this value
};

// "Sector X holds the data written to sector Y" and its kin, with how many sectors follow.
std::string DescribeStampFinding(const StampFinding& finding);

// What a stamped read pass found, for the lines at its end.
struct StampSummary {
    std::uint64_t sectorBytes = 512;
    std::uint64_t advertisedBytes = 0;
    std::uint64_t checkedSectors = 0; // sectors read back and judged
    std::uint64_t goodSectors = 0;    // of them, holding their own data
    std::uint64_t goodBelowBytes = 0; // every sector below this address is good
    bool complete = false;            // the pass judged every sector of the card
    bool aliasSeen = false;
    // The end of the highest sector that keeps data of its own: sectors sharing storage count
    // once, for the lowest of them. Set when the pass was complete and could follow the
    // sharing.
    std::optional<std::uint64_t> storedBytes;
};

// The summary as log lines: the good sectors, where the good area ends and, for a fake,
// "Fake capacity: the card holds about N MB, not M MB".
std::string DescribeStampSummary(const StampSummary& summary);

class StampVerifier {
public:
    StampVerifier(std::uint32_t sectorSize, std::uint64_t totalSectors, std::uint64_t run);

    // Judges the sectors of data, read from sector firstSector on. Returns the findings that
    // have ended (the sector after them differs), to be reported now, in order.
    std::vector<StampFinding> check(std::uint64_t firstSector, std::span<const std::byte> data);
    // The next sectors could not be read: they are not good, and end the finding under way.
    std::optional<StampFinding> unreadable(std::uint64_t sectors);
    // The finding still open at the end of the pass, or at a stop.
    std::optional<StampFinding> flush();

    [[nodiscard]] StampSummary summary() const;

private:
    std::optional<StampFinding> judgeSector(std::uint64_t sector, const std::byte* data);
    std::optional<StampFinding> extendOrStart(const StampFinding& finding);
    std::optional<StampFinding> noteGoodRun(std::uint64_t first, std::uint64_t count);
    void noteGood(std::uint64_t sector);
    [[nodiscard]] bool imageHolds(std::uint64_t sector) const;
    void addImage(std::uint64_t sector);

    const StampPattern& m_pattern;
    std::uint32_t m_sectorSize;
    std::uint64_t m_totalSectors;
    std::uint64_t m_run;
    std::uint64_t m_checked = 0;
    std::uint64_t m_good = 0;
    std::uint64_t m_goodBelow = 0; // sectors; good from 0 up to here
    bool m_allGoodSoFar = true;
    bool m_aliasSeen = false;
    std::uint64_t m_storedEnd = 0; // sectors
    // Sectors whose data a lower sector was found holding, as runs [first, first + length):
    // they are not the storage of their own.
    std::map<std::uint64_t, std::uint64_t> m_images;
    bool m_imagesOverflowed = false;
    std::optional<StampFinding> m_open;
};

} // namespace quilvorn::engines
