#include "engines/diag/stamp_verify.h"

#include "engines/fake/stamp.h"

#include <algorithm>
#include <cstdio>

namespace quilvorn::engines {

namespace {

// Past this many runs of shared sectors the sharing is too scattered to follow; the pass still
// names every finding, but no longer the capacity.
constexpr std::size_t kMaxImageRuns = 1u << 20;

std::string mb(std::uint64_t bytes) {
    return std::to_string(bytes / (1024 * 1024));
}

std::string andNext(std::uint64_t sectors) {
    if (sectors <= 1) {
        return "";
    }
    return ", and so do the next " + std::to_string(sectors - 1) + " sectors";
}

} // namespace

const StampPattern& SurfaceStampPattern() {
    static const StampPattern pattern(kSurfaceStampSalt);
    return pattern;
}

void FillSurfaceStamps(std::span<std::byte> buffer, std::uint64_t firstOffset, std::uint64_t run) {
    SurfaceStampPattern().fill(buffer, firstOffset, run);
}

std::string DescribeStampFinding(const StampFinding& f) {
    const std::string sector = "Sector " + std::to_string(f.firstSector);
    switch (f.kind) {
    case StampFindingKind::Aliased:
        return sector + " holds the data written to sector " + std::to_string(f.heldSector) +
               andNext(f.sectors) + " (shared storage: the card is not the size it says)";
    case StampFindingKind::Stale:
        return sector + " holds data of an earlier write: this write was lost" + andNext(f.sectors);
    case StampFindingKind::Changed:
        return sector + " holds its own data with " + std::to_string(f.changedBits) +
               " bits changed" + andNext(f.sectors);
    case StampFindingKind::Overwritten:
        if (f.blank) {
            char byte[8];
            std::snprintf(byte, sizeof byte, "0x%02X", *f.blank);
            return sector + " reads as all " + byte + ", not the data written to it" +
                   andNext(f.sectors);
        }
        return sector + " holds neither its own data nor another sector's" + andNext(f.sectors);
    }
    return sector;
}

std::string DescribeStampSummary(const StampSummary& s) {
    std::string text = "Good sectors: " + std::to_string(s.goodSectors) + " of " +
                       std::to_string(s.checkedSectors) + " checked.\n";
    if (s.goodSectors == s.checkedSectors) {
        text += "Every sector checked holds its own data.\n";
    } else {
        text += "Everything is good up to " + mb(s.goodBelowBytes) + " MB (" +
                std::to_string(s.goodBelowBytes) + " bytes).\n";
    }
    if (s.aliasSeen) {
        if (s.storedBytes) {
            text += "Fake capacity: the card holds about " + mb(*s.storedBytes) + " MB, not " +
                    mb(s.advertisedBytes) + " MB\n";
        } else {
            text += "Sectors share storage: the card is fake. The test ended before its real "
                    "capacity could be measured.\n";
        }
    }
    return text;
}

StampVerifier::StampVerifier(std::uint32_t sectorSize, std::uint64_t totalSectors,
                             std::uint64_t run)
    : m_pattern(SurfaceStampPattern()), m_sectorSize(sectorSize), m_totalSectors(totalSectors),
      m_run(run) {}

std::vector<StampFinding> StampVerifier::check(std::uint64_t firstSector,
                                               std::span<const std::byte> data) {
    std::vector<StampFinding> ended;
    const std::size_t sectors = data.size() / m_sectorSize;
    for (std::size_t i = 0; i < sectors;) {
        // Sectors that hold their own data pass at memory speed; only the others are judged
        // one by one.
        const std::span<const std::byte> rest =
            data.subspan(i * m_sectorSize, (sectors - i) * m_sectorSize);
        const std::size_t own =
            m_pattern.ownPrefix(rest, (firstSector + i) * m_sectorSize, m_run) / m_sectorSize;
        if (own > 0) {
            if (auto done = noteGoodRun(firstSector + i, own)) {
                ended.push_back(*done);
            }
            i += own;
            continue;
        }
        if (auto done = judgeSector(firstSector + i, data.data() + i * m_sectorSize)) {
            ended.push_back(*done);
        }
        ++i;
    }
    return ended;
}

std::optional<StampFinding> StampVerifier::unreadable(std::uint64_t sectors) {
    m_checked += sectors;
    m_allGoodSoFar = false;
    // A read error is reported by the engine itself; it only ends the finding under way.
    return flush();
}

std::optional<StampFinding> StampVerifier::flush() {
    std::optional<StampFinding> open;
    open.swap(m_open);
    return open;
}

StampSummary StampVerifier::summary() const {
    StampSummary s;
    s.sectorBytes = m_sectorSize;
    s.advertisedBytes = m_totalSectors * m_sectorSize;
    s.checkedSectors = m_checked;
    s.goodSectors = m_good;
    s.goodBelowBytes = m_goodBelow * m_sectorSize;
    s.complete = m_checked >= m_totalSectors;
    s.aliasSeen = m_aliasSeen;
    if (s.complete && !m_imagesOverflowed) {
        s.storedBytes = m_storedEnd * m_sectorSize;
    }
    return s;
}

// One sector: whether it keeps storage of its own, and the finding it starts or extends.
std::optional<StampFinding> StampVerifier::judgeSector(std::uint64_t sector,
                                                       const std::byte* data) {
    ++m_checked;
    std::optional<StampFinding> failed;
    for (std::uint32_t at = 0; at < m_sectorSize && !failed; at += kStampBytes) {
        const std::uint64_t offset = sector * m_sectorSize + at;
        const StampReading r =
            m_pattern.read(std::span<const std::byte>(data + at, kStampBytes), offset, m_run);
        if (r.state == StampState::Own) {
            continue;
        }
        StampFinding f;
        f.firstSector = sector;
        if (r.state == StampState::Alias && r.round == m_run && r.offset % m_sectorSize == at) {
            f.kind = StampFindingKind::Aliased;
            f.heldSector = r.offset / m_sectorSize;
        } else if (r.state == StampState::OtherRound || r.state == StampState::Alias) {
            // A stamp of an earlier run, of this address or another: old data.
            f.kind = StampFindingKind::Stale;
        } else if (r.state == StampState::Changed) {
            f.kind = StampFindingKind::Changed;
            f.changedBits = r.changedBits;
        } else {
            f.kind = StampFindingKind::Overwritten;
            if (r.state == StampState::Blank) {
                f.blank = r.blankByte;
            }
        }
        failed = f;
    }

    if (!failed) {
        // Its own data, but if a lower sector was found holding it, that lower sector is the
        // storage and this address only leads there.
        if (!imageHolds(sector)) {
            m_storedEnd = sector + 1;
        }
        noteGood(sector);
        return flush();
    }
    m_allGoodSoFar = false;
    if (failed->kind == StampFindingKind::Aliased) {
        m_aliasSeen = true;
        // The lowest sector found holding another's data is that data's storage.
        if (failed->heldSector > sector && !imageHolds(failed->heldSector)) {
            addImage(failed->heldSector);
            m_storedEnd = sector + 1;
        }
    }
    return extendOrStart(*failed);
}

std::optional<StampFinding> StampVerifier::extendOrStart(const StampFinding& finding) {
    if (m_open && finding.kind != StampFindingKind::Changed && m_open->kind == finding.kind &&
        m_open->firstSector + m_open->sectors == finding.firstSector &&
        m_open->blank == finding.blank &&
        (finding.kind != StampFindingKind::Aliased ||
         finding.heldSector - finding.firstSector == m_open->heldSector - m_open->firstSector)) {
        ++m_open->sectors;
        return std::nullopt;
    }
    std::optional<StampFinding> ended = flush();
    m_open = finding;
    return ended;
}

// Sectors [first, first + count) hold their own data: as judgeSector would find one by one.
std::optional<StampFinding> StampVerifier::noteGoodRun(std::uint64_t first, std::uint64_t count) {
    m_checked += count;
    m_good += count;
    if (m_allGoodSoFar) {
        m_goodBelow = first + count;
    }
    // The highest of them that is not a lower sector's image keeps data of its own.
    for (std::uint64_t sector = first + count; sector > first;) {
        --sector;
        auto it = m_images.upper_bound(sector);
        if (it == m_images.begin() || sector >= std::prev(it)->first + std::prev(it)->second) {
            m_storedEnd = std::max(m_storedEnd, sector + 1);
            break;
        }
        sector = std::prev(it)->first; // below the image run holding it
    }
    return flush();
}

void StampVerifier::noteGood(std::uint64_t sector) {
    ++m_good;
    if (m_allGoodSoFar) {
        m_goodBelow = sector + 1;
    }
}

bool StampVerifier::imageHolds(std::uint64_t sector) const {
    auto it = m_images.upper_bound(sector);
    if (it == m_images.begin()) {
        return false;
    }
    --it;
    return sector < it->first + it->second;
}

void StampVerifier::addImage(std::uint64_t sector) {
    // Sharing comes in long runs (a repeating upper part maps onto a lower one sector by
    // sector), so a run that ends just below grows instead of a new one starting.
    auto it = m_images.upper_bound(sector);
    if (it != m_images.begin()) {
        auto before = std::prev(it);
        if (before->first + before->second == sector) {
            ++before->second;
            if (it != m_images.end() && it->first == sector + 1) {
                before->second += it->second;
                m_images.erase(it);
            }
            return;
        }
    }
    if (it != m_images.end() && it->first == sector + 1) {
        const std::uint64_t length = it->second + 1;
        m_images.erase(it);
        m_images.emplace(sector, length);
        return;
    }
    if (m_images.size() >= kMaxImageRuns) {
        m_imagesOverflowed = true;
        return;
    }
    m_images.emplace(sector, 1);
}

} // namespace quilvorn::engines
