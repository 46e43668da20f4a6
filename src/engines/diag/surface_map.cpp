/*
 * Turns the events of a diagnosis run, or the verdict of a capacity check, into a grid of cells
 * that remember their gravest error, their coverage and their measured rates. The constructor
 * fixes the cell boundaries once. After that, errors and capacity figures go through raise(),
 * which only makes a cell's state graver, while finished stretches feed the rates and the written
 * and read flags. state() combines both sides on demand and stores nothing. The stretches of one
 * pass must all arrive before those of the next, because the coverage count restarts whenever the
 * pass changes.
 */
#include "engines/diag/surface_map.h"

#include "engines/diag/diag_texts.h"
#include "engines/fake/fake_texts.h"
#include "engines/report/speed_report.h"

#include <algorithm>
#include <charconv>

namespace quilvorn::engines {

namespace {

std::string mibText(std::uint64_t bytes) {
    // to_chars ignores the locale: always a decimal point.
    char digits[64];
    // 64 characters always suffice: the largest 64-bit count is 2^44 MiB, 14 digits plus the point
    // and one decimal, so the result's error code is not looked at. 1,572,864 bytes give "1.5".
    const auto end =
        std::to_chars(digits, digits + sizeof digits, static_cast<double>(bytes) / 1048576.0,
                      std::chars_format::fixed, 1);
    return std::string(digits, end.ptr);
}

// The kind of error decides first; the stamp finding matters only for kinds other than write, read
// and seek.
SurfaceState stateOf(const DiagErrorInfo& error) {
    switch (error.kind) {
    case ERR_WRITE:
        return SurfaceState::WriteError;
    case ERR_READ:
        return SurfaceState::ReadError;
    // A seek error has no state of its own and takes the side of the pass it interrupted.
    case ERR_SEEK:
        return error.passKind == PASS_WRITE ? SurfaceState::WriteError : SurfaceState::ReadError;
    default:
        break;
    }
    // Another sector's data, or an earlier write's: what was written here was not kept.
    if (error.finding == StampFindingKind::Aliased || error.finding == StampFindingKind::Stale) {
        return SurfaceState::NotStored;
    }
    return SurfaceState::VerifyMismatch;
}

std::string capitalised(std::string text) {
    if (!text.empty() && text[0] >= 'a' && text[0] <= 'z') {
        text[0] = static_cast<char>(text[0] - 'a' + 'A');
    }
    return text;
}

} // namespace

const char* SurfaceStateName(SurfaceState state) {
    switch (state) {
    case SurfaceState::NotTested:
        return "not tested";
    case SurfaceState::Good:
        return "good";
    case SurfaceState::VerifyMismatch:
        return "verify mismatch";
    case SurfaceState::WriteError:
        return "write error";
    case SurfaceState::ReadError:
        return "read error";
    case SurfaceState::NotStored:
        return "not stored / aliased";
    }
    // Reached only by a value outside the enumerators. The switch has no default, so a compiler
    // can warn when a new state lacks a name.
    return "";
}

std::optional<double> SurfaceRate::mbPerSecond() const {
    // Bytes with no measured time give no rate rather than a division by zero. 20,000,000 bytes in
    // 1,000,000 us are 20 MB/s.
    if (bytes <= 0 || us <= 0) {
        return std::nullopt;
    }
    return bytes / us; // bytes per microsecond are MB/s
}

SurfaceMap::SurfaceMap(std::uint64_t totalSectors, std::uint32_t sectorSize,
                       std::uint64_t unitSectors, bool needsWrite, bool needsRead)
    : m_totalSectors(totalSectors), m_sectorSize(sectorSize),
      m_unitSectors(std::max<std::uint64_t>(unitSectors, 1)), m_needsWrite(needsWrite),
      m_needsRead(needsRead) {
    // An empty medium keeps an empty grid, which raise() and addUnitsDone() test for before they
    // look up a cell.
    if (totalSectors == 0 || sectorSize == 0) {
        return;
    }
    // Whole rows of kColumns, as many as the size gives cells of kMinCellBytes, up to kMaxRows;
    // fewer columns only for a medium of fewer sectors than that.
    m_columns = static_cast<std::uint32_t>(std::min<std::uint64_t>(kColumns, totalSectors));
    // With 512-byte sectors a cell has at least 256 sectors and a row 16,384 (8 MiB), so the full
    // 32 rows are reached from 256 MiB on. The lower bounds of 1 prevent a division by zero here
    // and a grid without rows below.
    const std::uint64_t minCellSectors = std::max<std::uint64_t>(kMinCellBytes / sectorSize, 1);
    m_rows = static_cast<std::uint32_t>(
        std::clamp<std::uint64_t>(totalSectors / (minCellSectors * kColumns), 1, kMaxRows));
    // Must come before the loop, since cellStart() divides by the number of cells.
    m_cells.resize(std::size_t{m_columns} * m_rows);
    for (std::size_t i = 0; i < m_cells.size(); ++i) {
        m_cells[i].firstSector = cellStart(i);
        // cellStart() of the index past the last cell is exactly the total, so the cells tile the
        // medium without gap or overlap, and each has at least one sector.
        m_cells[i].sectors = cellStart(i + 1) - m_cells[i].firstSector;
    }
}

SurfaceMap SurfaceMap::ForJob(const DiagJob& job) {
    const bool blocks = job.pOptions != nullptr && job.pOptions->QuickTest == 1;
    // A block smaller than a sector would give 0 here; the constructor raises that to 1.
    const std::uint64_t unitSectors =
        blocks && job.sectorSize != 0 ? job.blockSize / job.sectorSize : 1;
    bool writes = false;
    bool reads = false;
    for (std::uint32_t i = 0; i < std::min<std::uint32_t>(job.passCount, kMaxPasses); ++i) {
        writes = writes || job.passes[i].kind == PASS_WRITE;
        reads = reads || job.passes[i].kind == PASS_READ;
    }
    return SurfaceMap(job.totalSectors, job.sectorSize, unitSectors, writes, reads);
}

SurfaceMap SurfaceMap::ForCapacityCheck(const FakeCheckReport& report, std::uint32_t sectorSize) {
    SurfaceMap map(sectorSize != 0 ? report.advertisedBytes / sectorSize : 0, sectorSize, 1, true,
                   true);
    map.addCapacityVerdict(report);
    return map;
}

// Cell i begins at floor(i * total / cells), computed without overflow: the cells differ in
// size by at most one sector, whatever the size of the medium.
std::uint64_t SurfaceMap::cellStart(std::size_t index) const {
    // With 1000 sectors in 64 cells the quotient is 15 and the remainder 40, so cell 3 begins at
    // 45 + 120 / 64 = 46. The remainder is below the cell count, which keeps the second product
    // small.
    const std::uint64_t count = m_cells.size();
    return index * (m_totalSectors / count) + index * (m_totalSectors % count) / count;
}

std::size_t SurfaceMap::cellOf(std::uint64_t sector) const {
    // Finds the first cell that begins after the sector; the one before it holds the sector. A
    // sector past the end would land in the last cell, so callers check the range first.
    const auto after = std::upper_bound(
        m_cells.begin(), m_cells.end(), sector,
        [](std::uint64_t value, const SurfaceCell& cell) { return value < cell.firstSector; });
    return static_cast<std::size_t>(std::max<std::ptrdiff_t>(after - m_cells.begin() - 1, 0));
}

SurfaceState SurfaceMap::state(std::size_t index) const {
    const SurfaceCell& cell = m_cells[index];
    // An error outweighs coverage: a cell that every pass went over still shows it.
    if (cell.worstError != SurfaceState::NotTested) {
        return cell.worstError;
    }
    // Without the first condition, a map that needs neither writing nor reading would call
    // untouched cells good.
    const bool covered = (m_needsWrite || m_needsRead) && (!m_needsWrite || cell.written) &&
                         (!m_needsRead || cell.read);
    return covered ? SurfaceState::Good : SurfaceState::NotTested;
}

void SurfaceMap::raise(std::uint64_t first, std::uint64_t count, SurfaceState state,
                       const std::string& text, bool report) {
    if (m_cells.empty() || first >= m_totalSectors || count == 0) {
        return;
    }
    // Clamping the count to what is left, instead of adding first, cannot overflow. With 1000
    // sectors, a run of 64 from 990 ends at 1000.
    const std::uint64_t end = first + std::min(count, m_totalSectors - first);
    for (std::size_t i = cellOf(first); i < m_cells.size() && m_cells[i].firstSector < end; ++i) {
        SurfaceCell& cell = m_cells[i];
        cell.errorReports += report ? 1 : 0;
        // Strictly graver only: among reports of equal gravity the first keeps its sector and
        // text. A run that began in an earlier cell is recorded from this cell's first sector.
        if (state > cell.worstError) {
            cell.worstError = state;
            cell.worstSector = std::max(first, cell.firstSector);
            cell.worstText = text;
        }
    }
}

void SurfaceMap::addError(const DiagErrorInfo& error) {
    // A report of at most one sector stands for the whole unit: with 64-sector units, an error at
    // 640 marks sectors 640 to 703.
    const std::uint64_t count = error.sectors > 1 ? error.sectors : m_unitSectors;
    const std::string text =
        error.kind == ERR_VERIFY ? error.message : FormatErrorReason(error.kind, error.message);
    raise(error.sector, count, stateOf(error), text, true);
}

void SurfaceMap::addUnitsDone(const DiagUnitsDone& done) {
    if (m_cells.empty() || done.firstSector >= m_totalSectors || done.sectors == 0) {
        return;
    }
    // The cycle goes in the upper half and the pass index in the lower, so the same pass in the
    // next cycle counts as a new one.
    const std::uint64_t pass = (std::uint64_t{done.cycle} << 32) | done.passIndex;
    if (m_pass != pass) {
        m_pass = pass;
        // Coverage has to come from a single pass: two passes that each did half a cell must not
        // add up to a whole one. The written and read flags already earned stay.
        for (SurfaceCell& cell : m_cells) {
            cell.passSectors = 0;
        }
    }
    const bool writing = done.passKind == PASS_WRITE;
    const std::uint64_t end =
        done.firstSector + std::min(done.sectors, m_totalSectors - done.firstSector);
    for (std::size_t i = cellOf(done.firstSector);
         i < m_cells.size() && m_cells[i].firstSector < end; ++i) {
        SurfaceCell& cell = m_cells[i];
        const std::uint64_t from = std::max(done.firstSector, cell.firstSector);
        const std::uint64_t to = std::min(end, cell.firstSector + cell.sectors);
        const std::uint64_t share = to - from;
        // The stretch's time is shared out by its sectors.
        SurfaceRate& rate = writing ? cell.writeRate : cell.readRate;
        rate.bytes += static_cast<double>(share) * m_sectorSize;
        // Divides by the whole stretch, not by this cell's share: 30 of 100 sectors that took 1000
        // us bring 300 us here.
        rate.us += static_cast<double>(done.elapsedUs) * static_cast<double>(share) /
                   static_cast<double>(done.sectors);
        cell.passSectors += share;
        // Only a count is kept, not which sectors were done, so this relies on a pass reporting
        // each sector once.
        if (cell.passSectors >= cell.sectors) {
            (writing ? cell.written : cell.read) = true;
        }
    }
}

void SurfaceMap::addCapacityVerdict(const FakeCheckReport& report) {
    if (report.judged && report.verdict == FakeVerdict::Fake) {
        notStoredFrom(report.realBytes);
    }
}

void SurfaceMap::addStampSummary(const StampSummary& summary) {
    if (summary.storedBytes) {
        notStoredFrom(*summary.storedBytes);
    }
}

void SurfaceMap::notStoredFrom(std::uint64_t realBytes) {
    if (m_sectorSize == 0) {
        return;
    }
    // Rounds down, so a sector only partly within the capacity counts as not stored: 1,000,000
    // bytes at 512 give sector 1953, which begins at byte 999,936.
    const std::uint64_t first = realBytes / m_sectorSize;
    if (first < m_totalSectors) {
        raise(first, m_totalSectors - first, SurfaceState::NotStored,
              "beyond the real capacity of " + FormatBytes(realBytes) +
                  ": the card keeps no data of its own here",
              false);
    }
}

SurfaceRateKind SurfaceMap::shadedRate() const {
    // Asks whether a write rate exists, not how high it is. With nothing measured at all the
    // answer is Read.
    return fastest(SurfaceRateKind::Write) ? SurfaceRateKind::Write : SurfaceRateKind::Read;
}

std::optional<double> SurfaceMap::fastest(SurfaceRateKind kind) const {
    std::optional<double> best;
    for (const SurfaceCell& cell : m_cells) {
        const auto rate =
            (kind == SurfaceRateKind::Write ? cell.writeRate : cell.readRate).mbPerSecond();
        if (rate && (!best || *rate > *best)) {
            best = rate;
        }
    }
    return best;
}

std::string DescribeSurfaceCell(const SurfaceMap& map, std::size_t index) {
    const SurfaceCell& cell = map.cell(index);
    const std::uint64_t last = cell.firstSector + cell.sectors - 1;
    // The sector range is inclusive, whereas the upper MiB figure is the end of the last sector,
    // hence the + 1.
    std::string text = "Sectors " + std::to_string(cell.firstSector) + "-" + std::to_string(last) +
                       " (" + mibText(cell.firstSector * map.sectorSize()) + "-" +
                       mibText((last + 1) * map.sectorSize()) + " MiB)\n";
    const SurfaceState state = map.state(index);
    switch (state) {
    case SurfaceState::NotTested:
        text += "Not tested";
        if (cell.written && !cell.read) {
            text += ": written, not read back";
        } else if (cell.read && !cell.written) {
            text += ": read, not written";
        }
        break;
    case SurfaceState::Good:
        // Good requires at least one needed kind of pass to be complete, so a cell not written
        // must have been read.
        text += cell.written && cell.read ? "Good: written and read back without errors"
                : cell.written            ? "Good: written without errors"
                                          : "Good: read without errors";
        break;
    // The other states come from worstError, which raise() sets together with the sector and text
    // used here.
    default:
        text += capitalised(SurfaceStateName(state)) + " at sector " +
                std::to_string(cell.worstSector) + ": " + cell.worstText;
        // The count includes reports of lesser gravity than the one quoted.
        if (cell.errorReports > 1) {
            text += " (" + std::to_string(cell.errorReports) + " bad-unit reports in this cell)";
        }
        break;
    }
    const auto write = cell.writeRate.mbPerSecond();
    const auto read = cell.readRate.mbPerSecond();
    if (write || read) {
        text += "\n";
        if (write) {
            text += "Write " + FormatRate(*write) + (read ? ", read " : "");
        } else {
            text += "Read ";
        }
        if (read) {
            text += FormatRate(*read);
        }
    }
    return text;
}

// The map is updated before the event is passed on, so an inner sink that looks at the map finds
// this event already in it.
void SurfaceMapFeed::onError(const DiagErrorInfo& error) {
    m_map.addError(error);
    m_inner.onError(error);
}

void SurfaceMapFeed::onStampSummary(const StampSummary& summary) {
    m_map.addStampSummary(summary);
    m_inner.onStampSummary(summary);
}

void SurfaceMapFeed::onUnitsDone(const DiagUnitsDone& done) {
    m_map.addUnitsDone(done);
    m_inner.onUnitsDone(done);
}

} // namespace quilvorn::engines
