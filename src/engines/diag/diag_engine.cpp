#include "engines/diag/diag_job.h"
#include "engines/diag/fill_compare.h"
#include "engines/diag/read_ahead.h"
#include "engines/diag/stamp_ahead.h"
#include "engines/fake/stamp.h"
#include "storage/medium_presence.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <limits>
#include <numeric>
#include <optional>
#include <thread>

namespace quilvorn::engines {

std::atomic<int> g_nCurProgress{0};
std::atomic<int> g_nTotalProgress{0};
std::atomic<std::uint64_t> g_nCurSector{0};
std::atomic<int> g_nAction{ACTION_IDLE};
std::atomic<int> g_bStopTest{0};

namespace {

constexpr std::size_t kReadAheadBuffers = 3;
constexpr std::uint64_t kPageBytes = 4096;
constexpr auto kRelaxed = std::memory_order_relaxed;
constexpr std::uint64_t kMaxOffset = std::numeric_limits<std::int64_t>::max();

struct UnitError {
    std::uint32_t kind;
    std::uint32_t code;
    std::string message;
};

std::string hexByte(unsigned value) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%02X", value & 0xFFu);
    return text;
}

// One run of the job. Units are visited in increasing order; runs of consecutive units move in
// one transfer, and a run that fails, comes back short or differs from the pattern is done
// again unit by unit, so every bad unit is reported as a one-unit-per-transfer run reports it.
// Where a run publishes its progress and finds its stop request: its own state, or the
// shared variables.
struct StateOf {
    explicit StateOf(DiagRunState* state)
        : curProgress(state ? state->curProgress : g_nCurProgress),
          totalProgress(state ? state->totalProgress : g_nTotalProgress),
          curSector(state ? state->curSector : g_nCurSector),
          action(state ? state->action : g_nAction), stop(state ? state->stop : g_bStopTest) {}
    std::atomic<int>& curProgress;
    std::atomic<int>& totalProgress;
    std::atomic<std::uint64_t>& curSector;
    std::atomic<int>& action;
    std::atomic<int>& stop;
};

class DiagRun {
public:
    DiagRun(DiagJob& job, DiagSink& sink)
        : m_job(job), m_sink(sink), m_options(job.pOptions ? *job.pOptions : TestOptions{}),
          m_state(job.pState) {}

    DiagEnd run();

private:
    enum class Step { Next, End };

    bool runPass(std::uint32_t cycle, std::uint32_t passIndex); // false: the run has ended
    Step writePass(std::span<std::byte> buffer, StampAhead* stamps);
    Step readPass(const FillCompare& compare);
    Step unitByUnit(std::uint64_t first, std::uint64_t count, std::span<std::byte> unitBuffer,
                    const FillCompare* compare);
    Step oneUnit(std::uint64_t unit, std::span<std::byte> unitBuffer, const FillCompare* compare);
    Step tailUnit(std::span<std::byte> unitBuffer, const FillCompare* compare);
    std::optional<UnitError> transferUnit(std::uint64_t unit, std::span<std::byte> unitBuffer,
                                          const FillCompare* compare);
    bool mediumGone(const UnitError& error);
    Step judgeStamps(std::uint64_t unit, std::span<const std::byte> data);
    Step reportFinding(const StampFinding& finding);
    Step reportError(std::uint64_t sector, UnitError error);
    // Ends the stamped read pass under way: its open finding reported when the pass ran to
    // its end (reportOpen), then its summary.
    Step endStampedPass(bool reportOpen);
    [[nodiscard]] std::uint64_t stampRound() const { return m_job.stampRun + m_cycle; }
    Step afterGoodUnit();
    // Units behind the pass (good or reported bad), gathered into stretches for onUnitsDone.
    void noteDone(std::uint64_t firstUnit, std::uint64_t units);
    void flushDone();
    [[nodiscard]] std::uint64_t sectorsOf(std::uint64_t firstUnit, std::uint64_t units) const;
    [[nodiscard]] std::chrono::steady_clock::time_point activeNow() const;
    void publish(std::uint64_t unit);
    void waitAtGate();
    [[nodiscard]] bool verifying() const {
        return m_options.Verify == 1 && m_options.ReadOnly == 0;
    }

    DiagJob& m_job;
    DiagSink& m_sink;
    const TestOptions m_options;
    StateOf m_state;
    DiagEnd m_end = DiagEnd::Finished;
    std::uint64_t m_errors = 0;

    // The pass under way.
    std::uint32_t m_cycle = 0;
    std::uint32_t m_passIndex = 0;
    std::uint32_t m_kind = PASS_NONE;
    std::uint64_t m_share = 0;
    std::uint64_t m_unitCount = 0;
    std::uint32_t m_unitSize = 0;
    std::uint64_t m_sectorsPerUnit = 1;
    // Quick mode: the sectors after the last whole block, moved as one shorter last unit
    // (numbered m_unitCount) so that the end of the medium is tested too.
    std::uint64_t m_tailSectors = 0;
    std::uint64_t m_progressUnits = 0; // whole units and the tail
    std::uint64_t m_unitsPerRun = 1;
    ReadAhead* m_reader = nullptr; // during a read pass with runs: reads go through it
    std::uint64_t m_doneFirst = 0; // the stretch not yet reported, in units
    std::uint64_t m_doneUnits = 0;
    std::uint64_t m_stretchSectors = 1;                // a stretch this long is reported at once
    std::chrono::steady_clock::time_point m_doneSince; // pauses left out
    bool m_stamped = false;
    std::optional<StampVerifier> m_stamps; // a stamped read pass that verifies
};

DiagEnd DiagRun::run() {
    m_state.curProgress.store(0, kRelaxed);
    m_state.totalProgress.store(0, kRelaxed);
    const std::uint32_t passCount =
        std::min<std::uint32_t>(m_job.passCount, static_cast<std::uint32_t>(kMaxPasses));
    for (std::uint32_t cycle = 0; cycle < m_job.cycles; ++cycle) {
        for (std::uint32_t pass = 0; pass < passCount; ++pass) {
            if (!runPass(cycle, pass)) {
                m_state.action.store(ACTION_IDLE, kRelaxed);
                return m_end;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(m_job.cyclePauseMs));
    }
    m_sink.onFinished();
    return DiagEnd::Finished;
}

bool DiagRun::runPass(std::uint32_t cycle, std::uint32_t passIndex) {
    const std::uint32_t passCount =
        std::min<std::uint32_t>(m_job.passCount, static_cast<std::uint32_t>(kMaxPasses));
    m_cycle = cycle;
    m_passIndex = passIndex;
    m_share = 100 / passCount;
    m_state.curProgress.store(static_cast<int>(100ull * passIndex / passCount), kRelaxed);
    m_state.totalProgress.store(static_cast<int>(100ull * cycle / m_job.cycles), kRelaxed);

    const DiagPass& pass = m_job.passes[passIndex];
    m_kind = pass.kind;
    // Stamps are whole 512-byte pieces: a medium with smaller sectors gets the fill byte.
    m_stamped = pass.stamped && m_job.sectorSize != 0 && m_job.sectorSize % kStampBytes == 0;
    if (m_kind != PASS_READ && m_kind != PASS_WRITE) {
        m_state.action.store(ACTION_IDLE, kRelaxed);
        return true;
    }
    m_state.action.store(m_kind == PASS_READ ? ACTION_READING : ACTION_WRITING, kRelaxed);

    m_tailSectors = 0;
    if (m_options.QuickTest == 1) {
        m_unitSize = m_job.blockSize;
        m_unitCount = m_job.totalBlocks;
        m_sectorsPerUnit = m_job.sectorSize != 0 ? m_job.blockSize / m_job.sectorSize : 0;
        if (m_sectorsPerUnit != 0 && m_unitCount <= m_job.totalSectors / m_sectorsPerUnit) {
            const std::uint64_t rest = m_job.totalSectors - m_unitCount * m_sectorsPerUnit;
            m_tailSectors = rest < m_sectorsPerUnit ? rest : 0;
        }
    } else {
        m_unitSize = m_job.sectorSize;
        m_unitCount = m_job.totalSectors;
        m_sectorsPerUnit = 1;
    }
    if (m_unitSize == 0) {
        m_unitCount = 0; // no unit can be transferred
        m_tailSectors = 0;
    }
    m_progressUnits = m_unitCount + (m_tailSectors != 0 ? 1 : 0);
    const std::uint64_t maxTransfer =
        m_job.maxTransferBytes != 0 ? m_job.maxTransferBytes : kDefaultTransferBytes;
    m_unitsPerRun = m_unitSize != 0 ? std::max<std::uint64_t>(1, maxTransfer / m_unitSize) : 1;
    // Whole pages per run where the unit allows, so that runs start page-aligned on the device.
    const std::uint64_t unitsPerPage =
        m_unitSize != 0 ? kPageBytes / std::gcd<std::uint64_t>(m_unitSize, kPageBytes) : 1;
    if (m_unitsPerRun > unitsPerPage) {
        m_unitsPerRun -= m_unitsPerRun % unitsPerPage;
    }
    m_unitsPerRun = std::min(m_unitsPerRun, std::max<std::uint64_t>(m_unitCount, 1));
    if (m_job.hDevice == nullptr ||
        m_unitCount > kMaxOffset / std::max<std::uint32_t>(m_unitSize, 1)) {
        m_unitsPerRun = 1; // every unit then fails on its own, as it would one by one
    }
    m_doneUnits = 0;
    m_stretchSectors = std::max<std::uint64_t>(
        m_sectorsPerUnit, m_job.sectorSize != 0 ? maxTransfer / m_job.sectorSize : 1);
    m_doneSince = activeNow();

    Step step = Step::Next;
    if (m_progressUnits > 0) {
        const std::size_t alignment =
            std::max<std::size_t>(storage::AlignedBuffer::kDefaultAlignment,
                                  m_job.hDevice ? m_job.hDevice->sectorSize() : 0);
        if (m_kind == PASS_WRITE) {
            // Filled once per pass and written unchanged for every unit.
            storage::AlignedBuffer buffer(static_cast<std::size_t>(m_unitsPerRun * m_unitSize),
                                          alignment);
            std::fill(buffer.span().begin(), buffer.span().end(), std::byte{pass.fill});
            std::optional<StampAhead> stamps;
            if (m_stamped && m_unitsPerRun > 1) {
                stamps.emplace(buffer.size(), alignment);
            }
            step = writePass(buffer.span(), stamps ? &*stamps : nullptr);
            if (step == Step::Next) {
                step = tailUnit(buffer.span(), nullptr);
            }
        } else {
            const FillCompare compare(pass.fill);
            if (m_stamped && verifying()) {
                m_stamps.emplace(m_job.sectorSize, m_unitCount * m_sectorsPerUnit + m_tailSectors,
                                 stampRound());
            }
            const FillCompare* check = verifying() && !m_stamps ? &compare : nullptr;
            storage::AlignedBuffer buffer(m_unitSize, alignment);
            if (m_unitsPerRun > 1) {
                step = readPass(compare);
            } else {
                step = unitByUnit(0, m_unitCount, buffer.span(), check);
            }
            if (step == Step::Next) {
                step = tailUnit(buffer.span(), check);
            }
            if (step == Step::Next) {
                step = endStampedPass(true);
            }
        }
    }
    flushDone();
    m_state.action.store(ACTION_IDLE, kRelaxed);
    return step == Step::Next;
}

DiagRun::Step DiagRun::writePass(std::span<std::byte> buffer, StampAhead* stamps) {
    const std::span<std::byte> unitBuffer = buffer.first(m_unitSize);
    for (std::uint64_t unit = 0; unit < m_unitCount;) {
        waitAtGate();
        // With a stop request pending only one more unit is written, as the run ends after it.
        const std::uint64_t units =
            m_state.stop.load(kRelaxed) == 1 ? 1 : std::min(m_unitsPerRun, m_unitCount - unit);
        if (units == 1) {
            if (oneUnit(unit, unitBuffer, nullptr) == Step::End) {
                return Step::End;
            }
            ++unit;
            continue;
        }
        publish(unit);
        const std::size_t bytes = static_cast<std::size_t>(units * m_unitSize);
        std::span<std::byte> data = buffer.first(bytes);
        if (stamps != nullptr) {
            data = stamps->stamps(unit * m_unitSize, bytes, stampRound());
            if (const std::uint64_t next = unit + units; next < m_unitCount) {
                const std::uint64_t nextUnits = std::min(m_unitsPerRun, m_unitCount - next);
                stamps->makeNext(next * m_unitSize,
                                 static_cast<std::size_t>(nextUnits * m_unitSize), stampRound());
            }
        }
        const auto moved = m_job.hDevice->writeAt(unit * m_unitSize, data);
        if (moved && *moved == bytes) {
            publish(unit + units - 1);
            noteDone(unit, units);
            if (afterGoodUnit() == Step::End) {
                return Step::End;
            }
        } else if (unitByUnit(unit, units, unitBuffer, nullptr) == Step::End) {
            return Step::End;
        }
        unit += units;
    }
    return Step::Next;
}

DiagRun::Step DiagRun::readPass(const FillCompare& compare) {
    ReadAhead reader(*m_job.hDevice, m_unitCount, m_unitSize, m_unitsPerRun, kReadAheadBuffers,
                     m_job.pPause, m_state.stop);
    const FillCompare* check = verifying() && !m_stamps ? &compare : nullptr;
    m_reader = &reader;
    struct Forget {
        ReadAhead*& reader;
        ~Forget() { reader = nullptr; }
    } forget{m_reader};
    while (ReadAhead::Run* run = reader.next()) {
        publish(run->firstUnit);
        const bool whole = run->result && *run->result == run->data.size();
        const bool good = whole && (m_stamps || check == nullptr || check->allEqual(run->data));
        Step step;
        if (good) {
            noteDone(run->firstUnit, run->units);
        }
        if (good && m_stamps) {
            // Judged from what was read: a fake's lost half is no reason to read it again.
            step = judgeStamps(run->firstUnit, run->data);
            if (step == Step::Next) {
                publish(run->firstUnit + run->units - 1);
                step = afterGoodUnit();
            }
        } else if (good) {
            publish(run->firstUnit + run->units - 1);
            step = afterGoodUnit();
        } else {
            step = unitByUnit(run->firstUnit, run->units, run->data.first(m_unitSize), check);
        }
        reader.release();
        if (step == Step::End) {
            return Step::End;
        }
    }
    return Step::Next;
}

DiagRun::Step DiagRun::unitByUnit(std::uint64_t first, std::uint64_t count,
                                  std::span<std::byte> unitBuffer, const FillCompare* compare) {
    for (std::uint64_t unit = first; unit < first + count; ++unit) {
        if (oneUnit(unit, unitBuffer, compare) == Step::End) {
            return Step::End;
        }
    }
    return Step::Next;
}

DiagRun::Step DiagRun::tailUnit(std::span<std::byte> unitBuffer, const FillCompare* compare) {
    if (m_tailSectors == 0) {
        return Step::Next;
    }
    return oneUnit(m_unitCount, unitBuffer.first(m_tailSectors * m_job.sectorSize), compare);
}

DiagRun::Step DiagRun::oneUnit(std::uint64_t unit, std::span<std::byte> unitBuffer,
                               const FillCompare* compare) {
    waitAtGate();
    publish(unit);
    auto error = transferUnit(unit, unitBuffer, compare);
    if (!error) {
        noteDone(unit, 1);
        if (m_stamps && judgeStamps(unit, unitBuffer) == Step::End) {
            return Step::End;
        }
        return afterGoodUnit();
    }
    if (mediumGone(*error)) {
        flushDone(); // the unit that found it gone was not tested
        endStampedPass(false);
        m_end = DiagEnd::MediumRemoved;
        m_sink.onMediumRemoved();
        return Step::End;
    }
    noteDone(unit, 1);
    if (m_stamps) {
        const std::uint64_t sectors = unit == m_unitCount ? m_tailSectors : m_sectorsPerUnit;
        if (auto open = m_stamps->unreadable(sectors); open && reportFinding(*open) == Step::End) {
            return Step::End;
        }
    }
    return reportError(m_state.curSector.load(kRelaxed), std::move(*error));
}

DiagRun::Step DiagRun::reportError(std::uint64_t sector, UnitError error) {
    ++m_errors;
    DiagErrorInfo info;
    info.sector = sector;
    info.kind = error.kind;
    info.lastError = error.code;
    info.message = std::move(error.message);
    info.pass = m_passIndex;
    info.cycle = m_cycle;
    info.passKind = m_kind;
    m_sink.onError(info);
    if (ErrorEndsRun(m_options, m_errors)) {
        flushDone();
        endStampedPass(false);
        m_end = DiagEnd::StoppedByErrors;
        return Step::End;
    }
    return Step::Next;
}

DiagRun::Step DiagRun::judgeStamps(std::uint64_t unit, std::span<const std::byte> data) {
    for (const StampFinding& finding : m_stamps->check(unit * m_sectorsPerUnit, data)) {
        if (reportFinding(finding) == Step::End) {
            return Step::End;
        }
    }
    return Step::Next;
}

// A finding is one error, whatever number of sectors it covers: the error rule then ends a
// run on a fake only after it has seen how far the sharing goes.
DiagRun::Step DiagRun::reportFinding(const StampFinding& finding) {
    ++m_errors;
    DiagErrorInfo info;
    info.sector = finding.firstSector;
    info.kind = ERR_VERIFY;
    info.message = DescribeStampFinding(finding);
    info.sectors = finding.sectors;
    info.pass = m_passIndex;
    info.cycle = m_cycle;
    info.passKind = m_kind;
    info.finding = finding.kind;
    if (finding.kind == StampFindingKind::Aliased) {
        info.heldSector = finding.heldSector;
    }
    m_sink.onError(info);
    if (ErrorEndsRun(m_options, m_errors)) {
        flushDone();
        endStampedPass(false);
        m_end = DiagEnd::StoppedByErrors;
        return Step::End;
    }
    return Step::Next;
}

DiagRun::Step DiagRun::endStampedPass(bool reportOpen) {
    if (!m_stamps) {
        return Step::Next;
    }
    if (reportOpen) {
        if (auto open = m_stamps->flush(); open && reportFinding(*open) == Step::End) {
            return Step::End; // the summary went out with the end
        }
    }
    const StampSummary summary = m_stamps->summary();
    m_stamps.reset();
    m_sink.onStampSummary(summary);
    return Step::Next;
}

std::optional<UnitError> DiagRun::transferUnit(std::uint64_t unit, std::span<std::byte> unitBuffer,
                                               const FillCompare* compare) {
    if (m_job.hDevice == nullptr) {
        return UnitError{ERR_SEEK, EBADF, storage::IoError{EBADF}.message()};
    }
    if (unit > (kMaxOffset - m_unitSize) / m_unitSize) {
        return UnitError{ERR_SEEK, EOVERFLOW, storage::IoError{EOVERFLOW}.message()};
    }
    const std::uint64_t offset = unit * m_unitSize;
    const std::uint32_t failKind = m_kind == PASS_WRITE ? ERR_WRITE : ERR_READ;
    if (m_kind == PASS_WRITE && m_stamped) {
        FillSurfaceStamps(unitBuffer, offset, stampRound());
    }
    const auto moved = m_kind == PASS_WRITE  ? m_job.hDevice->writeAt(offset, unitBuffer)
                       : m_reader != nullptr ? m_reader->readNow(offset, unitBuffer)
                                             : m_job.hDevice->readAt(offset, unitBuffer);
    if (!moved) {
        const std::uint32_t kind = moved.error().op == storage::IoOp::Seek ? ERR_SEEK : failKind;
        return UnitError{kind, static_cast<std::uint32_t>(moved.error().code),
                         moved.error().message()};
    }
    if (m_kind == PASS_WRITE) {
        if (*moved < unitBuffer.size()) {
            return UnitError{ERR_WRITE, ENOSPC, storage::IoError{ENOSPC}.message()};
        }
        return std::nullopt;
    }
    // A read that comes back short has not read the unit: nothing of it was checked.
    if (*moved < unitBuffer.size()) {
        return UnitError{ERR_READ, EIO,
                         "short read: " + std::to_string(*moved) + " of " +
                             std::to_string(unitBuffer.size()) + " bytes"};
    }
    if (compare != nullptr) {
        const std::size_t at = compare->firstDifference(unitBuffer);
        if (at < unitBuffer.size()) {
            return UnitError{ERR_VERIFY, 0,
                             "verify failed: expected " + hexByte(compare->fill()) + ", read " +
                                 hexByte(static_cast<unsigned>(unitBuffer[at])) + " at byte " +
                                 std::to_string(at) + " of the unit"};
        }
    }
    return std::nullopt;
}

// A failed or short transfer on a medium that has gone (or shrunk) ends the run; a verify
// difference never does, the unit was read whole.
bool DiagRun::mediumGone(const UnitError& error) {
    if (error.kind == ERR_VERIFY || m_job.hDevice == nullptr) {
        return false;
    }
    const int code = static_cast<int>(error.code);
    if (m_reader != nullptr) {
        return m_reader->whileIdle(
            [&](storage::BlockDevice& device) { return storage::MediumWentAway(device, code); });
    }
    return storage::MediumWentAway(*m_job.hDevice, code);
}

DiagRun::Step DiagRun::afterGoodUnit() {
    if (m_state.stop.load(kRelaxed) == 1) {
        flushDone();
        endStampedPass(false);
        m_end = DiagEnd::Aborted;
        m_sink.onAborted();
        return Step::End;
    }
    return Step::Next;
}

void DiagRun::noteDone(std::uint64_t firstUnit, std::uint64_t units) {
    if (m_doneUnits != 0 && m_doneFirst + m_doneUnits != firstUnit) {
        flushDone();
    }
    if (m_doneUnits == 0) {
        m_doneFirst = firstUnit;
    }
    m_doneUnits += units;
    if (sectorsOf(m_doneFirst, m_doneUnits) >= m_stretchSectors) {
        flushDone();
    }
}

void DiagRun::flushDone() {
    if (m_doneUnits == 0) {
        return;
    }
    const auto now = activeNow();
    const auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(now - m_doneSince);
    DiagUnitsDone done;
    done.cycle = m_cycle;
    done.passIndex = m_passIndex;
    done.passKind = m_kind;
    done.firstSector = m_doneFirst * m_sectorsPerUnit;
    done.sectors = sectorsOf(m_doneFirst, m_doneUnits);
    done.elapsedUs = static_cast<std::uint64_t>(std::max<std::int64_t>(elapsed.count(), 1));
    m_doneUnits = 0;
    m_doneSince = now;
    m_sink.onUnitsDone(done);
}

// The tail of quick mode is shorter than the units before it.
std::uint64_t DiagRun::sectorsOf(std::uint64_t firstUnit, std::uint64_t units) const {
    std::uint64_t sectors = units * m_sectorsPerUnit;
    if (m_tailSectors != 0 && firstUnit + units > m_unitCount) {
        sectors -= m_sectorsPerUnit - m_tailSectors;
    }
    return sectors;
}

// A clock that stands still while the run is paused.
std::chrono::steady_clock::time_point DiagRun::activeNow() const {
    const auto now = std::chrono::steady_clock::now();
    return m_job.pPause != nullptr ? now - m_job.pPause->pausedTime() : now;
}

// Publishes unit as the run's position: its first sector; the cycle's progress, in which every
// pass has an equal share of 100 that fills up as the pass goes from its first unit to its last;
// and the run's, in which every cycle has an equal part. Each division truncates on its own, so
// the figures move in whole percent and a finished pass shows exactly its share; a pass of one
// unit shows its whole share at that unit. The tail of quick mode is the pass's last unit.
void DiagRun::publish(std::uint64_t unit) {
    m_state.curSector.store(unit * m_sectorsPerUnit, kRelaxed);
    const std::uint64_t within =
        m_progressUnits > 1 ? (m_share * unit) / (m_progressUnits - 1) : m_share;
    const std::uint64_t current = m_share * m_passIndex + within;
    m_state.curProgress.store(static_cast<int>(current), kRelaxed);
    m_state.totalProgress.store(
        static_cast<int>(100ull * m_cycle / m_job.cycles + current / m_job.cycles), kRelaxed);
}

void DiagRun::waitAtGate() {
    if (m_job.pPause != nullptr) {
        m_job.pPause->waitWhilePaused([this] { return m_state.stop.load(kRelaxed) == 1; });
    }
}

} // namespace

DiagEnd DiagThreadProc(DiagJob& job, DiagSink& sink) {
    DiagRun run(job, sink);
    return run.run();
}

void RequestDiagStop(DiagPauseGate* gate) {
    g_bStopTest.store(1);
    if (gate != nullptr) {
        gate->notify();
    }
}

std::uint64_t DiagProgressMark() {
    return g_nCurSector.load() * 8 + static_cast<std::uint64_t>(g_nAction.load() & 7);
}

std::uint64_t DiagRunProgressMark(const DiagRunState& state) {
    return state.curSector.load() * 8 + static_cast<std::uint64_t>(state.action.load() & 7);
}

bool ErrorEndsRun(const TestOptions& options, std::uint64_t errorCount) {
    return options.StopAtError == 1 || static_cast<std::int64_t>(errorCount) > options.ErrLimit;
}

void SetJobGeometry(DiagJob& job, const storage::DiskGeometryInfo& geometry) {
    job.totalSectors = geometry.totalSectors;
    job.totalBlocks = geometry.totalBlocks;
    job.sectorSize = geometry.sectorSize;
    job.blockSize = geometry.blockSize;
}

bool ApplyAddressableSize(DiagJob& job, std::uint64_t sizeBytes) {
    if (sizeBytes == 0) {
        return false;
    }
    job.totalSectors = job.sectorSize != 0 ? sizeBytes / job.sectorSize : 0;
    job.totalBlocks = job.blockSize != 0 ? sizeBytes / job.blockSize : 0;
    return true;
}

void SetFullTestPasses(DiagJob& job, const TestOptions& options, std::uint8_t fill,
                       std::uint32_t cycles) {
    job.passCount = 0;
    if (options.ReadOnly == 0) {
        job.passes[job.passCount++] = DiagPass{PASS_WRITE, fill};
    }
    if (options.WriteOnly == 0) {
        job.passes[job.passCount++] = DiagPass{PASS_READ, fill};
    }
    job.cycles = cycles;
}

void SetStampedTestPasses(DiagJob& job, const TestOptions& options, std::uint64_t run,
                          std::uint32_t cycles) {
    SetFullTestPasses(job, options, 0, cycles);
    for (std::uint32_t i = 0; i < job.passCount; ++i) {
        job.passes[i].stamped = true;
    }
    job.stampRun = run;
}

void SetQuickTestPasses(DiagJob& job) {
    job.passes[0] = DiagPass{PASS_WRITE, 0xFF};
    job.passes[1] = DiagPass{PASS_READ, 0xFF};
    job.passes[2] = DiagPass{PASS_WRITE, 0x00};
    job.passes[3] = DiagPass{PASS_READ, 0x00};
    job.passCount = 4;
    job.cycles = 1;
}

} // namespace quilvorn::engines
