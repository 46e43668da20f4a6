#pragma once

// The card's surface as a grid of cells, each a range of its sectors, with what a run found
// there: the worst state any of its sectors reached and the write and read rates measured over
// it. Fed from a diagnosis run's events (bad units, stretches done) and from a capacity check's
// verdict. Not thread-safe: the window feeds it on its own thread from the queued events; a
// front end without a window feeds it from the run's sink and reads it after the run.

#include "engines/diag/diag_job.h"
#include "engines/fake/fake_check.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quilvorn::engines {

// In order of gravity: a cell shows the gravest state found in it. Good only once every pass
// of the run has gone over the whole cell; a cell with no error that no pass (or only some)
// finished is not tested.
enum class SurfaceState : std::uint8_t {
    NotTested,
    Good,
    VerifyMismatch, // read back whole, but not what was written
    WriteError,
    ReadError,
    NotStored, // the card keeps no data of its own here: shared storage, lost writes, fake size
};
inline constexpr std::size_t kSurfaceStateCount = 6;

// "not tested", "good", "verify mismatch", "write error", "read error", "not stored / aliased".
const char* SurfaceStateName(SurfaceState state);

enum class SurfaceRateKind { Write, Read };

// Bytes moved over a cell and the time they took there.
struct SurfaceRate {
    double bytes = 0;
    double us = 0;
    // MB/s (1 MB = 1,000,000 bytes); none where nothing was measured.
    [[nodiscard]] std::optional<double> mbPerSecond() const;
};

struct SurfaceCell {
    std::uint64_t firstSector = 0;
    std::uint64_t sectors = 0;
    SurfaceState worstError = SurfaceState::NotTested; // NotTested: no error here
    std::uint64_t errorReports = 0;                    // bad-unit reports touching the cell
    std::uint64_t worstSector = 0; // the first sector of the cell the gravest report names
    std::string worstText;         // what that report said
    bool written = false;          // a write pass went over every sector of the cell
    bool read = false;             // likewise a read pass
    SurfaceRate writeRate;
    SurfaceRate readRate;
    std::uint64_t passSectors = 0; // sectors of the pass under way gone over here
};

class SurfaceMap {
public:
    static constexpr std::uint32_t kColumns = 64;
    static constexpr std::uint32_t kMaxRows = 32;
    // A small image gets fewer rows, so that no cell is smaller than this.
    static constexpr std::uint64_t kMinCellBytes = 128 * 1024;

    SurfaceMap() = default; // no card: no cells

    // unitSectors: the sectors a bad-unit report stands for (a block in quick mode). A cell
    // is good once the passes named by needsWrite and needsRead went over it without error.
    SurfaceMap(std::uint64_t totalSectors, std::uint32_t sectorSize, std::uint64_t unitSectors,
               bool needsWrite, bool needsRead);
    // The map of a diagnosis job: its sectors, its unit, the kinds of its passes.
    static SurfaceMap ForJob(const DiagJob& job);
    // The map of a capacity check's card with its verdict: no cell good, as the check samples.
    static SurfaceMap ForCapacityCheck(const FakeCheckReport& report, std::uint32_t sectorSize);

    void addError(const DiagErrorInfo& error);
    void addUnitsDone(const DiagUnitsDone& done);
    // A fake verdict: what lies beyond the real capacity is not stored. Other verdicts and a
    // check without one change nothing (the check samples places; it tests no cell whole).
    void addCapacityVerdict(const FakeCheckReport& report);
    // A stamped read pass's figures: likewise what lies beyond the storage the card keeps of
    // its own, where the pass could tell (a sector past it may read back its own data, written
    // last over a lower one).
    void addStampSummary(const StampSummary& summary);

    [[nodiscard]] std::uint64_t totalSectors() const { return m_totalSectors; }
    [[nodiscard]] std::uint32_t sectorSize() const { return m_sectorSize; }
    [[nodiscard]] std::uint32_t columns() const { return m_columns; }
    [[nodiscard]] std::uint32_t rows() const { return m_rows; }
    [[nodiscard]] std::size_t cellCount() const { return m_cells.size(); }
    [[nodiscard]] const SurfaceCell& cell(std::size_t index) const { return m_cells[index]; }
    [[nodiscard]] SurfaceState state(std::size_t index) const;
    // The cell holding sector (which must be below totalSectors()).
    [[nodiscard]] std::size_t cellOf(std::uint64_t sector) const;

    // The rate the picture shades by: writing where the run measured any, else reading.
    [[nodiscard]] SurfaceRateKind shadedRate() const;
    // The fastest rate of that kind over any cell; none where nothing was measured.
    [[nodiscard]] std::optional<double> fastest(SurfaceRateKind kind) const;

private:
    [[nodiscard]] std::uint64_t cellStart(std::size_t index) const;
    // report: a bad-unit report, counted in the cells it touches.
    void raise(std::uint64_t first, std::uint64_t count, SurfaceState state,
               const std::string& text, bool report);
    void notStoredFrom(std::uint64_t realBytes);

    std::uint64_t m_totalSectors = 0;
    std::uint32_t m_sectorSize = 0;
    std::uint64_t m_unitSectors = 1;
    bool m_needsWrite = false;
    bool m_needsRead = false;
    std::uint32_t m_columns = 0;
    std::uint32_t m_rows = 0;
    std::vector<SurfaceCell> m_cells;
    std::optional<std::uint64_t> m_pass; // cycle and pass index of the pass under way
};

// The cell's tool tip: its range in sectors and MiB, what happened there, the rates.
std::string DescribeSurfaceCell(const SurfaceMap& map, std::size_t index);

// Passes every event on to the inner sink and feeds the map too, on the run's thread.
class SurfaceMapFeed final : public DiagSink {
public:
    SurfaceMapFeed(SurfaceMap& map, DiagSink& inner) : m_map(map), m_inner(inner) {}

    void onError(const DiagErrorInfo& error) override;
    void onFinished() override { m_inner.onFinished(); }
    void onAborted() override { m_inner.onAborted(); }
    void onMediumRemoved() override { m_inner.onMediumRemoved(); }
    void onStampSummary(const StampSummary& summary) override;
    void onUnitsDone(const DiagUnitsDone& done) override;

private:
    SurfaceMap& m_map;
    DiagSink& m_inner;
};

} // namespace quilvorn::engines
