// The map of the card's surface: its cells, the worst state of each from a table of events,
// what a run leaves unfinished, the rates, and runs of the diagnosis engine over simulated
// cards whose faults are known, cell by cell.

#include "diag_test_support.h"
#include "engines/diag/surface_map.h"
#include "fake_test_support.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <iostream>
#include <random>
#include <string>
#include <vector>

namespace quilvorn::testing {
namespace {

using namespace engines;
using State = SurfaceState;

// The grid expected for a card. Ten sectors give ten cells in one row, 131072 sectors give 64 by
// 8, and the larger cards listed here, up to 2^50 sectors, all give 64 by 32. Every row must be
// full, since the test takes the cell count to be columns times rows.
struct GridCase {
    const char* name;
    std::uint64_t sectors;
    std::uint32_t sectorSize;
    std::uint32_t columns;
    std::uint32_t rows;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case's name instead
// of a dump of its bytes.
void PrintTo(const GridCase& c, std::ostream* os) {
    *os << c.name;
}

class SurfaceGrid : public ::testing::TestWithParam<GridCase> {};

// Cells follow each other without gap from the first sector to the last, differ in size by at
// most one sector, and every sector is found in the cell that holds it.
TEST_P(SurfaceGrid, CellsCoverTheCardEvenlyToItsLastSector) {
    const GridCase& c = GetParam();
    // The arguments are the sector count, the sector size, the sectors in one test unit, and
    // whether the run writes and whether it reads.
    const SurfaceMap map(c.sectors, c.sectorSize, 1, true, true);

    EXPECT_EQ(map.columns(), c.columns);
    EXPECT_EQ(map.rows(), c.rows);
    ASSERT_EQ(map.cellCount(), std::size_t{c.columns} * c.rows);
    // next carries the end of one cell to the start of the following one, so a gap or an overlap
    // fails at the cell where it begins. The comparison after the loop catches a map that ends
    // short of the card or runs past it.
    std::uint64_t next = 0;
    std::uint64_t smallest = UINT64_MAX;
    std::uint64_t largest = 0;
    for (std::size_t i = 0; i < map.cellCount(); ++i) {
        const SurfaceCell& cell = map.cell(i);
        ASSERT_EQ(cell.firstSector, next) << "cell " << i;
        ASSERT_GT(cell.sectors, 0u) << "cell " << i;
        // cellOf() has to undo the layout at both ends of a cell. Where cells differ in size,
        // dividing a sector by one fixed cell size would go wrong first at these edges.
        EXPECT_EQ(map.cellOf(cell.firstSector), i);
        EXPECT_EQ(map.cellOf(cell.firstSector + cell.sectors - 1), i);
        smallest = std::min(smallest, cell.sectors);
        largest = std::max(largest, cell.sectors);
        next = cell.firstSector + cell.sectors;
        EXPECT_EQ(map.state(i), State::NotTested);
    }
    EXPECT_EQ(next, c.sectors);
    // The sectors left over by the division are spread one to a cell: 62521344 + 2047 sectors in
    // 2048 cells make 2047 cells of 30529 sectors and one of 30528.
    EXPECT_LE(largest - smallest, 1u);
}

// The odd sizes (+37, +2047, +5) leave a remainder to spread over the cells. In HugeCard each of
// the 2048 cells holds 2^39 sectors, so a sector count kept in 32 bits anywhere would fail.
INSTANTIATE_TEST_SUITE_P(Sizes, SurfaceGrid,
                         ::testing::Values(GridCase{"FewerSectorsThanColumns", 10, 512, 10, 1},
                                           GridCase{"OneRowOfOneSectorCells", 64, 512, 64, 1},
                                           GridCase{"SmallImageFewRows", 131072, 512, 64, 8},
                                           GridCase{"SmallImageNotAMultiple", 131072 + 37, 512, 64,
                                                    8},
                                           GridCase{"CardOf32GB", 62521344, 512, 64, 32},
                                           GridCase{"CardOfOddSize", 62521344 + 2047, 512, 64, 32},
                                           GridCase{"FourKiBSectors", 262144 + 5, 4096, 64, 32},
                                           GridCase{"HugeCard", 1ull << 50, 512, 64, 32}),
                         [](const auto& param) { return std::string(param.param.name); });

TEST(SurfaceMapTest, NoCardNoCells) {
    EXPECT_EQ(SurfaceMap().cellCount(), 0u);
    EXPECT_EQ(SurfaceMap(0, 512, 1, true, true).cellCount(), 0u);
    // A default map has no cell to index and no sectors to divide by, so a report or a stretch
    // must be dropped without effect. There is nothing to compare afterwards; the calls only have
    // to return.
    SurfaceMap empty;
    empty.addError(DiagErrorInfo{});
    empty.addUnitsDone(DiagUnitsDone{0, 0, PASS_WRITE, 0, 10, 5});
}

// 64 cells of 100 sectors; events of a run that writes and reads.
constexpr std::uint64_t kCellSectors = 100;
// The tests rely on the map giving these 6400 sectors one row of 64 cells, so that sector s lies
// in cell s / 100: sector 299 is the last of cell 2, and sector 300 the first of cell 3.
constexpr std::uint64_t kCells = 64;

// Builds the report of a failed unit. A mismatch is no failure of the system call, so ERR_VERIFY
// carries error code 0, and the other kinds carry 5 with the matching input/output text.
DiagErrorInfo failed(std::uint32_t kind, std::uint64_t sector, std::uint32_t pass,
                     std::uint64_t sectors = 1) {
    DiagErrorInfo error;
    error.sector = sector;
    error.kind = kind;
    error.lastError = kind == ERR_VERIFY ? 0 : 5;
    error.message = kind == ERR_VERIFY ? "verify failed: expected 0x5A" : "Input/output error";
    error.passKind = pass;
    error.sectors = sectors;
    return error;
}

// A stamp finding travels as a verify error of the read pass. Only its finding field tells shared
// storage from changed bits, so the map has to look there before it treats the report as a plain
// mismatch.
DiagErrorInfo found(StampFindingKind kind, std::uint64_t sector, std::uint64_t sectors) {
    DiagErrorInfo error = failed(ERR_VERIFY, sector, PASS_READ, sectors);
    error.finding = kind;
    error.message = "Sector " + std::to_string(sector) + " holds something else";
    return error;
}

// The errors are fed in the order listed, and unitSectors is the unit size the map is built with,
// one sector or a block of 63.
struct StateCase {
    const char* name;
    std::vector<DiagErrorInfo> errors;
    std::uint64_t unitSectors;
    std::vector<std::pair<std::size_t, State>> expected; // other cells: good
};

void PrintTo(const StateCase& c, std::ostream* os) {
    *os << c.name;
}

class SurfaceWorstState : public ::testing::TestWithParam<StateCase> {};

// Both passes are first reported as complete, which alone would make every cell good. The errors
// come afterwards, so a cell ends up as something else only through them, and a cell marked by
// mistake shows up as well.
TEST_P(SurfaceWorstState, TheGravestFindingOfACellWins) {
    const StateCase& c = GetParam();
    SurfaceMap map(kCells * kCellSectors, 512, c.unitSectors, true, true);
    for (const std::uint32_t pass : {PASS_WRITE, PASS_READ}) {
        map.addUnitsDone(
            DiagUnitsDone{0, pass == PASS_WRITE ? 0u : 1u, pass, 0, kCells * kCellSectors, 1000});
    }
    for (const DiagErrorInfo& error : c.errors) {
        map.addError(error);
    }
    std::vector<State> expected(kCells, State::Good);
    for (const auto& [cell, state] : c.expected) {
        expected[cell] = state;
    }
    for (std::size_t i = 0; i < kCells; ++i) {
        EXPECT_EQ(map.state(i), expected[i]) << "cell " << i << ": " << DescribeSurfaceCell(map, i);
    }
}

// Taken together the cases fix the order of gravity: mismatch, write error, read error, not
// stored. The graver report comes first in some cases and last in others, so a map that kept just
// the first or the latest report would fail. In AFindingSpansCells, sectors 1199 to 1400 touch
// cells 11 to 14, the first and the last by one or two sectors. In ABlockReachesIntoTheNextCell,
// the 63-sector unit around sector 950 crosses the edge at 1000. In TheCardsEdges, the unit of the
// last sector must be cut at the card's end.
INSTANTIATE_TEST_SUITE_P(
    Events, SurfaceWorstState,
    ::testing::Values(
        StateCase{"WriteThenReadErrorIsARead",
                  {failed(ERR_WRITE, 150, PASS_WRITE), failed(ERR_READ, 150, PASS_READ)},
                  1,
                  {{1, State::ReadError}}},
        StateCase{"MismatchThenWriteErrorIsAWrite",
                  {failed(ERR_VERIFY, 210, PASS_READ), failed(ERR_WRITE, 299, PASS_WRITE)},
                  1,
                  {{2, State::WriteError}}},
        StateCase{"AliasedOutranksAReadError",
                  {found(StampFindingKind::Aliased, 300, 1), failed(ERR_READ, 301, PASS_READ)},
                  1,
                  {{3, State::NotStored}}},
        StateCase{"SeekErrorTakesItsPass",
                  {failed(ERR_SEEK, 400, PASS_WRITE), failed(ERR_SEEK, 500, PASS_READ)},
                  1,
                  {{4, State::WriteError}, {5, State::ReadError}}},
        StateCase{"LostWriteIsNotStoredChangedBitsAMismatch",
                  {found(StampFindingKind::Stale, 600, 1), found(StampFindingKind::Changed, 700, 1),
                   found(StampFindingKind::Overwritten, 800, 1)},
                  1,
                  {{6, State::NotStored}, {7, State::VerifyMismatch}, {8, State::VerifyMismatch}}},
        StateCase{"ABlockReachesIntoTheNextCell",
                  {failed(ERR_READ, 950, PASS_READ)},
                  63,
                  {{9, State::ReadError}, {10, State::ReadError}}},
        StateCase{"AFindingSpansCells",
                  {found(StampFindingKind::Aliased, 1199, 202)},
                  1,
                  {{11, State::NotStored},
                   {12, State::NotStored},
                   {13, State::NotStored},
                   {14, State::NotStored}}},
        StateCase{"TheCardsEdges",
                  {failed(ERR_READ, 0, PASS_READ),
                   failed(ERR_WRITE, kCells* kCellSectors - 1, PASS_WRITE, 1)},
                  63,
                  {{0, State::ReadError}, {kCells - 1, State::WriteError}}},
        StateCase{"PastTheEndChangesNothing",
                  {failed(ERR_READ, kCells* kCellSectors, PASS_READ)},
                  1,
                  {}}),
    [](const auto& param) { return std::string(param.param.name); });

// A run stopped during its read pass: what the read did not finish is not tested, though it
// was written; a cell is good only once both passes went over all of it.
TEST(SurfaceMapTest, ACellIsGoodOnlyOnceEveryPassWentOverAllOfIt) {
    SurfaceMap map(kCells * kCellSectors, 512, 1, true, true);
    map.addUnitsDone(DiagUnitsDone{0, 0, PASS_WRITE, 0, 3000, 100});
    // The write pass arrives in two stretches that meet at sector 3000, the edge of cell 30. Even
    // fully written, no cell is good yet, because this map was told that the run also reads.
    map.addUnitsDone(DiagUnitsDone{0, 0, PASS_WRITE, 3000, kCells * kCellSectors - 3000, 100});
    EXPECT_EQ(map.state(0), State::NotTested);
    EXPECT_NE(DescribeSurfaceCell(map, 0).find("Not tested: written, not read back"),
              std::string::npos);
    // 1050 sectors cover cells 0 to 9 completely and 50 of the 100 sectors of cell 10.
    map.addUnitsDone(DiagUnitsDone{0, 1, PASS_READ, 0, 1050, 100});
    EXPECT_EQ(map.state(9), State::Good);
    EXPECT_EQ(map.state(10), State::NotTested); // half read
    EXPECT_EQ(map.state(11), State::NotTested);
    // The next cycle's passes start again from the first sector; what they leave keeps what
    // the earlier cycle found.
    map.addUnitsDone(DiagUnitsDone{1, 0, PASS_WRITE, 0, 20, 100});
    EXPECT_EQ(map.state(9), State::Good);
    // The second cycle reads the same first half of cell 10 again. Adding up the sectors of both
    // cycles would give 50 + 50 = 100 and call the cell good, although its second half was never
    // read, so coverage must be counted per pass and cycle.
    map.addUnitsDone(DiagUnitsDone{1, 1, PASS_READ, 0, 1050, 100});
    EXPECT_EQ(map.state(10), State::NotTested);

    // A run that only reads (or only writes) needs that pass alone.
    SurfaceMap readOnly(kCells * kCellSectors, 512, 1, false, true);
    // 200 sectors fill cells 0 and 1. The read has pass index 0 here, as it is the run's only
    // pass, so the map has to go by the pass kind and not by the index.
    readOnly.addUnitsDone(DiagUnitsDone{0, 0, PASS_READ, 0, 200, 100});
    EXPECT_EQ(readOnly.state(1), State::Good);
    EXPECT_NE(DescribeSurfaceCell(readOnly, 1).find("Good: read without errors"),
              std::string::npos);
    // A map whose run has no pass finds nothing good.
    SurfaceMap none(kCells * kCellSectors, 512, 1, false, false);
    // With no pass required, "every required pass is complete" would be true of every cell. The
    // map must not draw that conclusion, even when a stretch is reported.
    none.addUnitsDone(DiagUnitsDone{0, 0, PASS_READ, 0, 200, 100});
    EXPECT_EQ(none.state(0), State::NotTested);
}

TEST(SurfaceMapTest, AStretchSharesItsTimeOutByItsSectors) {
    SurfaceMap map(kCells * kCellSectors, 1000, 1, true, true);
    // 150 sectors of 1000 bytes in 100 us: 1.5 MB/s... over cells 0 and half of 1.
    map.addUnitsDone(DiagUnitsDone{0, 0, PASS_WRITE, 0, 150, 100});
    // Cell 1 gets its time from two stretches. The first gives it 50 of 150 sectors and so a third
    // of 100 us, this one gives it all of 200 us: 100,000 bytes in 233.3 us, about 428.6 MB/s.
    map.addUnitsDone(DiagUnitsDone{0, 0, PASS_WRITE, 150, 50, 200});
    // 150 sectors of 1000 bytes are 150,000 bytes in 100 us, or 1500 bytes per microsecond. With a
    // megabyte of 10^6 bytes that is 1500 MB/s.
    EXPECT_DOUBLE_EQ(*map.cell(0).writeRate.mbPerSecond(), 1500.0);
    // Cell 1: 50 sectors in 100/3 us, 50 in 200 us.
    EXPECT_DOUBLE_EQ(*map.cell(1).writeRate.mbPerSecond(), 100000.0 / (100.0 / 3 + 200.0));
    // A cell that no stretch has reached has no rate at all, which differs from a rate of zero.
    // The same holds for fastest() while no read has been reported.
    EXPECT_FALSE(map.cell(2).writeRate.mbPerSecond());
    // The map shades by the write rate when the run writes, and by the read rate when it only
    // reads, as the second map below shows.
    EXPECT_EQ(map.shadedRate(), SurfaceRateKind::Write);
    EXPECT_DOUBLE_EQ(*map.fastest(SurfaceRateKind::Write), 1500.0);
    EXPECT_FALSE(map.fastest(SurfaceRateKind::Read));

    // 100,000 bytes in 50 us give the 2000 MB/s of the tip. The range is printed in MiB of 2^20
    // bytes, so the cell's end at 100,000 bytes rounds to 0.1, while the rates use decimal
    // megabytes.
    map.addUnitsDone(DiagUnitsDone{0, 1, PASS_READ, 0, 100, 50});
    EXPECT_EQ(DescribeSurfaceCell(map, 0), "Sectors 0-99 (0.0-0.1 MiB)\n"
                                           "Good: written and read back without errors\n"
                                           "Write 1500.00 MB/s, read 2000.00 MB/s");
    SurfaceMap reading(kCells * kCellSectors, 1000, 1, false, true);
    reading.addUnitsDone(DiagUnitsDone{0, 0, PASS_READ, 0, 100, 50});
    EXPECT_EQ(reading.shadedRate(), SurfaceRateKind::Read);
}

TEST(SurfaceMapTest, TheTipNamesTheRangeAndTheGravestReport) {
    SurfaceMap map(kCells * 2048, 512, 1, true, true); // cells of 256 sectors
    // 131072 sectors make 512 cells of 256, so sector 10247 lies in cell 40, which runs from 10240
    // to 10495. That is from 5 MiB to 5.125 MiB, printed as 5.0-5.1.
    const std::size_t cell = map.cellOf(2048 * 5 + 7);
    map.addError(failed(ERR_READ, 2048 * 5 + 7, PASS_READ));
    // The second report is less grave. It raises the count in the tip to 2 but must not replace
    // the text or the sector of the read error.
    map.addError(failed(ERR_VERIFY, 2048 * 5 + 9, PASS_READ));
    EXPECT_EQ(DescribeSurfaceCell(map, cell),
              "Sectors 10240-10495 (5.0-5.1 MiB)\n"
              "Read error at sector 10247: read failed: Input/output error (2 bad-unit reports "
              "in this cell)");
}

TEST(SurfaceMapTest, AFakeVerdictMarksWhatLiesBeyondTheRealCapacity) {
    struct Case {
        const char* name;
        FakeVerdict verdict;
        bool judged;
        std::uint64_t realBytes;
        bool marks;
    };
    // The 64 MiB card has 512 cells of 128 KiB, so 20 MiB is exactly the start of cell 160. With
    // 512 bytes more, that cell has one real sector and 255 beyond the capacity, and it must still
    // be marked. A damaged card also reports 20 MiB but is not a fake, and an unjudged report must
    // not mark anything, whatever its verdict field holds.
    const std::vector<Case> cases = {
        {"fake, real capacity inside a cell", FakeVerdict::Fake, true, 20 * kMiBytes + 512, true},
        {"fake, on a cell's edge", FakeVerdict::Fake, true, 20 * kMiBytes, true},
        {"genuine", FakeVerdict::Genuine, true, 64 * kMiBytes, false},
        {"damaged", FakeVerdict::Damaged, true, 20 * kMiBytes, false},
        {"stopped before a verdict", FakeVerdict::Fake, false, 20 * kMiBytes, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeCheckReport report;
        report.judged = c.judged;
        report.verdict = c.verdict;
        report.advertisedBytes = 64 * kMiBytes;
        report.realBytes = c.realBytes;
        const SurfaceMap map = SurfaceMap::ForCapacityCheck(report, 512);
        ASSERT_EQ(map.totalSectors(), 64 * kMiBytes / 512);
        for (std::size_t i = 0; i < map.cellCount(); ++i) {
            // The check samples places: what it leaves is not tested, never good.
            const std::uint64_t end = (map.cell(i).firstSector + map.cell(i).sectors) * 512;
            // A cell counts as beyond the capacity as soon as its end passes realBytes. One that
            // ends exactly there is still real, hence the strict comparison.
            EXPECT_EQ(map.state(i),
                      c.marks && end > c.realBytes ? State::NotStored : State::NotTested)
                << "cell " << i;
        }
        if (c.marks) {
            // The last cell starts at 131072 - 256 = 130816. The tip says 20 MB in both marked
            // cases, as the extra 512 bytes do not show in it.
            EXPECT_NE(DescribeSurfaceCell(map, map.cellCount() - 1)
                          .find("Not stored / aliased at sector 130816: beyond the real capacity "
                                "of 20 MB"),
                      std::string::npos)
                << DescribeSurfaceCell(map, map.cellCount() - 1);
        }
    }
}

TEST(DiagPauseGateTest, PausedTimeGrowsOnlyWhilePaused) {
    DiagPauseGate gate;
    EXPECT_EQ(gate.pausedTime().count(), 0);
    gate.pause();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    gate.pause(); // a second pause does not restart the first
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    gate.resume();
    // Two sleeps of at least 20 ms lie inside one pause. If the second pause() had moved the
    // starting point, only about 20 ms would be counted and the check for 40 would fail.
    const auto paused = gate.pausedTime();
    EXPECT_GE(paused, std::chrono::milliseconds(40));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // A resume() without a pause before it must add nothing. Measured from the old starting point,
    // it would count the 20 ms just slept in the running state.
    gate.resume();
    EXPECT_EQ(gate.pausedTime(), paused);
}

// Records the stretches and feeds the map.
class StretchSink final : public DiagSink {
public:
    explicit StretchSink(SurfaceMap& map) : m_feed(map, m_events) {}
    void onError(const DiagErrorInfo& error) override { m_feed.onError(error); }
    void onFinished() override { m_feed.onFinished(); }
    void onAborted() override { m_feed.onAborted(); }
    void onMediumRemoved() override { m_feed.onMediumRemoved(); }
    void onStampSummary(const StampSummary& summary) override { m_feed.onStampSummary(summary); }
    void onUnitsDone(const DiagUnitsDone& done) override {
        stretches.push_back(done);
        m_feed.onUnitsDone(done);
    }

    std::vector<DiagUnitsDone> stretches;

private:
    // Declared before m_feed because members are constructed in the order of their declaration,
    // and the constructor hands m_events to the feed.
    RecordingDiagSink m_events;
    SurfaceMapFeed m_feed;
};

// Each pass's stretches follow each other from the first sector to the last, none of no time.
void ExpectPassesCoverTheCard(const std::vector<DiagUnitsDone>& stretches, const DiagJob& job) {
    // One expected start per pass, which is not set back between cycles. The check therefore fits
    // only jobs of a single cycle; in a second one, sector 0 would count as a gap.
    std::vector<std::uint64_t> next(job.passCount, 0);
    for (const DiagUnitsDone& done : stretches) {
        // The pass index is used to index next and job.passes right below, so a bad one must end
        // the function here. An ASSERT leaves only this function, and the calling test goes on.
        ASSERT_LT(done.passIndex, job.passCount);
        EXPECT_EQ(done.passKind, job.passes[done.passIndex].kind);
        EXPECT_EQ(done.firstSector, next[done.passIndex]) << "pass " << done.passIndex;
        EXPECT_GE(done.elapsedUs, 1u);
        next[done.passIndex] = done.firstSector + done.sectors;
    }
    for (std::uint32_t pass = 0; pass < job.passCount; ++pass) {
        EXPECT_EQ(next[pass], job.totalSectors) << "pass " << pass;
    }
}

// What the fault table makes of a sector in a run that writes the fill byte and reads it back:
// a failed write, a failed read, or data read back altered (also where the write failed).
State truthOf(const SimCardConfig& card, std::uint64_t sector) {
    // True when a half-open byte range touches the sector in at least one byte. A range that ends
    // exactly where the sector begins does not touch it.
    const auto in = [&](const std::vector<ByteRange>& ranges) {
        const std::uint64_t at = sector * kSector;
        return std::any_of(ranges.begin(), ranges.end(), [&](const ByteRange& r) {
            return r.begin < at + kSector && at < r.end;
        });
    };
    // The checks run from the gravest state down, so a sector listed in several tables gets the
    // state the map should show: a sector with both a read and a write fault is a read error.
    if (in(card.readErrors)) {
        return State::ReadError;
    }
    if (in(card.writeErrors)) {
        return State::WriteError;
    }
    return in(card.corrupt) ? State::VerifyMismatch : State::Good;
}

void CheckGeneratedSurfaces(std::uint64_t seed) {
    std::cout << "[ seed     ] QUILVORN_SURFACE_SEED=" << seed << "\n";
    ::testing::Test::RecordProperty("seed", std::to_string(seed));
    // All random choices of a run come from this one generator, so adding, removing or moving a
    // draw changes every later card of the same seed.
    std::mt19937_64 random(seed);
    auto draw = [&](std::uint64_t low, std::uint64_t high) {
        return std::uniform_int_distribution<std::uint64_t>(low, high)(random);
    };
    for (int round = 0; round < 8; ++round) {
        // Sizes that are no multiple of the cells or the blocks.
        const std::uint64_t total = draw(2048, 16384) * 63 / 8 + draw(0, 62);
        TestOptions options;
        // Neither the first error nor the error limit may end the run, as the comparison needs
        // both passes to reach the last sector.
        options.StopAtError = 0;
        options.ErrLimit = 1 << 30;
        options.QuickTest = static_cast<std::int32_t>(draw(0, 1));
        SimCardConfig card;
        card.advertisedBytes = total * kSector;
        // This map serves only to find the cell edges at which to place faults. The map under test
        // is made from the job, which needs the device and so the finished fault table.
        const SurfaceMap layout(total, kSector, 1, true, true);
        std::string faults;
        for (auto* ranges : {&card.readErrors, &card.writeErrors, &card.corrupt}) {
            for (std::uint64_t n = draw(0, 2); n > 0; --n) {
                // Around a cell's edge, or anywhere.
                const std::size_t cell = draw(0, layout.cellCount() - 1);
                const std::uint64_t edge = layout.cell(cell).firstSector;
                // Adding total before the subtraction keeps the value from going below zero at
                // edge 0: one sector back from there wraps to the card's last sector. With an edge
                // at 256, a draw of 2 and a count of 3, the fault covers sectors 254 to 256 and so
                // touches two cells.
                const std::uint64_t first =
                    draw(0, 1) == 0 ? (edge + total - draw(0, 2)) % total : draw(0, total - 1);
                // The count is cut at the card's end. As first is at most total - 1, at least one
                // sector remains.
                const std::uint64_t count = std::min(draw(1, 3), total - first);
                ranges->push_back({first * kSector, (first + count) * kSector});
                faults += " " + std::to_string(first) + "+" + std::to_string(count);
            }
            faults += " |";
        }
        SCOPED_TRACE("sectors " + std::to_string(total) + (options.QuickTest ? " by blocks" : "") +
                     ", faults (read | write | corrupt):" + faults +
                     ", QUILVORN_SURFACE_SEED=" + std::to_string(seed));
        MemoryDevice device(card, kSector);
        DiagJob job = WholeDeviceJob(device, options, 0x5A);
        SurfaceMap map = SurfaceMap::ForJob(job);
        StretchSink sink(map);
        // The stop flag is global, so a stop left over from another test would abort this run.
        g_bStopTest = 0;

        ASSERT_EQ(DiagThreadProc(job, sink), DiagEnd::Finished);

        ExpectPassesCoverTheCard(sink.stretches, job);
        const std::uint64_t unit = options.QuickTest == 1 ? 63 : 1;
        for (std::size_t i = 0; i < map.cellCount(); ++i) {
            // A bad sector makes its whole unit bad.
            const SurfaceCell& cell = map.cell(i);
            State expected = State::Good;
            // The cell is widened to whole units, since a fault just outside it can share a unit
            // with its sectors. For a cell of sectors 256 to 511 and units of 63, the search goes
            // from 252 up to but not including 567; at the card's end, total cuts the last,
            // shorter unit.
            const std::uint64_t from = cell.firstSector / unit * unit;
            const std::uint64_t to =
                std::min(total, (cell.firstSector + cell.sectors + unit - 1) / unit * unit);
            for (std::uint64_t s = from; s < to; ++s) {
                // std::max on the states works because the enumerators are ordered by gravity,
                // with Good below the errors. Reordering SurfaceState would break this model.
                expected = std::max(expected, truthOf(card, s));
            }
            EXPECT_EQ(map.state(i), expected) << DescribeSurfaceCell(map, i);
            // Cells with faults need both rates too, so the time spent on failed units has to be
            // reported along with the rest.
            EXPECT_TRUE(cell.writeRate.mbPerSecond() && cell.readRate.mbPerSecond());
        }
    }
}

// A fixed list of seeds, so that a run gives the same result every time.
// QUILVORN_SURFACE_SEED=N replays seed N alone; QUILVORN_SURFACE_SEED=random draws one.
std::vector<std::uint64_t> GeneratedSeeds() {
    const char* chosen = std::getenv("QUILVORN_SURFACE_SEED");
    if (chosen == nullptr || *chosen == '\0') {
        return {20261218, 1753, 987654321};
    }
    if (std::string(chosen) == "random") {
        // random_device gives a new seed for each run. It is printed before use, so a failure can
        // be replayed by setting the variable to that number.
        return {std::random_device{}()};
    }
    // Text that does not start with a number is read as 0 and so runs seed 0.
    return {std::strtoull(chosen, nullptr, 10)};
}

TEST(SurfaceMapRunTest, GeneratedFaultsShowInTheirCells) {
    for (const std::uint64_t seed : GeneratedSeeds()) {
        CheckGeneratedSurfaces(seed);
    }
}

// The stamped test on fakes: shared storage, and what lies past the real capacity, is not
// stored; a tail-window fake keeps its storage below the window.
TEST(SurfaceMapRunTest, StampedFakesShowWhereStorageIsShared) {
    struct Case {
        const char* name;
        SimCardConfig card;
        std::uint64_t goodBelowBytes; // good cells end here; not stored from here on
    };
    // With a wrap at half the size, sectors 16 MiB apart share storage, so neither half is good
    // and the limit is 0. The tail window takes the last 2 MiB of the 30 MiB of real storage,
    // which leaves 28 MiB of good cells. That is exactly 224 cells of 128 KiB, so no cell is
    // partly good.
    const std::vector<Case> cases = {
        {"wrap at half", fakeCard(32, 16 * kMiBytes, FakeKind::Wrap), 0},
        {"tail window", withWindow(fakeCard(64, 30 * kMiBytes, FakeKind::Window), 2 * kMiBytes),
         28 * kMiBytes},
        {"genuine", fakeCard(16, 0, FakeKind::Wrap), 16 * kMiBytes},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MemoryDevice device(c.card);
        TestOptions options;
        options.StopAtError = 0;
        options.ErrLimit = 100;
        DiagJob job = WholeDeviceJob(device, options, 0);
        // The stamped passes have to be in the job before ForJob() lays out the map from it.
        SetStampedTestPasses(job, options, 7, 1);
        SurfaceMap map = SurfaceMap::ForJob(job);
        StretchSink sink(map);
        g_bStopTest = 0;

        ASSERT_EQ(DiagThreadProc(job, sink), DiagEnd::Finished);

        for (std::size_t i = 0; i < map.cellCount(); ++i) {
            const SurfaceCell& cell = map.cell(i);
            const bool good = (cell.firstSector + cell.sectors) * 512 <= c.goodBelowBytes;
            EXPECT_EQ(map.state(i), good ? State::Good : State::NotStored)
                << DescribeSurfaceCell(map, i);
        }
    }
}

// A stop during the read pass: what it read is good, the rest not tested, though written.
TEST(SurfaceMapRunTest, AStoppedRunLeavesTheRestNotTested) {
    SimCardConfig card;
    card.advertisedBytes = 16 * kMiBytes;
    MemoryDevice inner(card);
    const std::uint64_t stopAt = 5 * kMiBytes;
    // The hook runs before the transfer, and only reads raise the flag, so the write pass always
    // completes. The first read at or past 5 MiB asks for the stop.
    HookedDevice device(inner, [&](HookedDevice::Op op, std::uint64_t offset, std::size_t) {
        if (op == HookedDevice::Op::Read && offset >= stopAt) {
            g_bStopTest = 1;
        }
    });
    TestOptions options;
    options.StopAtError = 0;
    DiagJob job = WholeDeviceJob(device, options, 0x5A);
    SurfaceMap map = SurfaceMap::ForJob(job);
    StretchSink sink(map);
    g_bStopTest = 0;

    ASSERT_EQ(DiagThreadProc(job, sink), DiagEnd::Aborted);
    // Cleared again so that the flag does not reach tests that run later in the same process.
    g_bStopTest = 0;

    std::size_t good = 0;
    for (std::size_t i = 0; i < map.cellCount(); ++i) {
        const SurfaceCell& cell = map.cell(i);
        EXPECT_TRUE(cell.written);
        if (map.state(i) == State::Good) {
            // good counts the good cells seen so far. It equals i only while no other cell has
            // come before, so a good cell after a gap fails here.
            EXPECT_EQ(good, i) << "good cells come first";
            ++good;
        } else {
            EXPECT_EQ(map.state(i), State::NotTested);
        }
    }
    // Read ahead may have fetched more than was judged; only what the pass went over counts.
    EXPECT_GE(good * 512 * map.cell(0).sectors, stopAt - 4 * kMiBytes);
    // At least one cell must be left over; otherwise the stop came too late to show anything.
    EXPECT_LT(good, map.cellCount());
}

} // namespace
} // namespace quilvorn::testing
