#pragma once

// The diagnosis engine: a destructive surface test of a medium through a BlockDevice.
//
// The front ends run it through DiagOperation (diag_operation.h), whose start (DiagStart,
// diag_start.h) does this on the medium they chose:
//   DiagJob job;                                  // value-initialised: all zero, pause 500 ms
//   SetJobGeometry(job, geometry);                // or fill the four head members by hand
//   job.hDevice = &device;                        // a storage::BlockDevice, e.g. RawDevice
//   SetFullTestPasses(job, options, fill, cycles) // or SetQuickTestPasses(job, options)
//   job.pOptions = &options; job.pPause = &gate;  // the gate is optional
//   g_bStopTest = 0;
//   std::thread worker([&] { DiagThreadProc(job, sink); });
// While it runs, poll g_nCurProgress, g_nTotalProgress, g_nCurSector and g_nAction (e.g. every
// 100 ms) and render them with diag_texts.h; call gate.pause()/resume() for Pause/Resume and
// RequestDiagStop(&gate) for Stop. The sink receives the run's events on the worker thread.
// The job, the options and the device must outlive the worker and stay unchanged meanwhile.

#include "engines/diag/diag_pause_gate.h"
#include "engines/diag/stamp_verify.h"
#include "engines/options/test_options.h"
#include "storage/block_device.h"
#include "storage/geometry.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

namespace quilvorn::engines {

// Pass kinds.
inline constexpr std::uint32_t PASS_NONE = 0;  // skipped
inline constexpr std::uint32_t PASS_READ = 1;  // read every unit back; compare when verifying
inline constexpr std::uint32_t PASS_WRITE = 2; // write every unit with the fill byte

// Error kinds.
inline constexpr std::uint32_t ERR_SEEK = 0;   // the unit's offset cannot be reached
inline constexpr std::uint32_t ERR_READ = 1;   // the read failed (also a short read)
inline constexpr std::uint32_t ERR_WRITE = 2;  // the write failed (also a short write)
inline constexpr std::uint32_t ERR_VERIFY = 3; // the data read back differs from the fill byte

// Values of g_nAction.
inline constexpr int ACTION_IDLE = 0;
inline constexpr int ACTION_READING = 1;
inline constexpr int ACTION_WRITING = 2;

inline constexpr std::size_t kMaxPasses = 100;
inline constexpr std::uint32_t kDefaultCyclePauseMs = 500;
inline constexpr std::uint32_t kDefaultTransferBytes = 4u << 20;

struct DiagPass {
    std::uint32_t kind = PASS_NONE;
    std::uint8_t fill = 0; // every byte written, and the value every byte read must equal
    // Instead of the fill byte: every sector carries its own address and the run's number, and
    // a verifying read tells apart what each sector holds (stamp_verify.h).
    bool stamped = false;
};

// The progress and stop request of one run. Every front end runs its diagnoses through
// DiagOperation (diag_operation.h), which gives each run a state of its own (DiagJob::pState),
// so that no run's stop reaches another; the shared g_ variables below serve a job without one.
struct DiagRunState {
    std::atomic<int> curProgress{0};
    std::atomic<int> totalProgress{0};
    std::atomic<std::uint64_t> curSector{0};
    std::atomic<int> action{ACTION_IDLE};
    std::atomic<int> stop{0};
};

// The job block. The head has the members of storage::DiskGeometryInfo, in its order.
struct DiagJob {
    std::uint64_t totalSectors = 0; // sectors of the addressable range
    // Whole blocks of the addressable range; quick mode tests the sectors after the last of
    // them as one shorter last unit.
    std::uint64_t totalBlocks = 0;
    std::uint32_t sectorSize = 0;            // bytes per sector
    std::uint32_t blockSize = 0;             // bytes per block (one track)
    storage::BlockDevice* hDevice = nullptr; // not owned; open for writing when a pass writes
    std::array<DiagPass, kMaxPasses> passes{};
    std::uint32_t passCount = 0; // passes used, 0 to 100
    std::uint32_t cycles = 0;    // how often the pass list is run
    // QuickTest, ReadOnly, Verify, StopAtError and ErrLimit steer the run; they are read when
    // the run starts (the record must not change during a run anyway). Null: the defaults.
    const TestOptions* pOptions = nullptr;

    // Control beyond the page's record.
    DiagPauseGate* pPause = nullptr;                   // optional pause gate
    std::uint32_t cyclePauseMs = kDefaultCyclePauseMs; // sleep after each cycle's passes
    // Largest transfer; runs of consecutive units up to this size move in one transfer. A
    // value at or below the unit size moves one unit per transfer. 0: kDefaultTransferBytes.
    std::uint32_t maxTransferBytes = 0;
    // Stamped passes: the run's number; cycle k writes and expects stampRun + k.
    std::uint64_t stampRun = 0;
    // The run's own progress and stop request; null: the shared g_ variables.
    DiagRunState* pState = nullptr;
};

// One bad unit.
struct DiagErrorInfo {
    std::uint64_t sector = 0; // g_nCurSector at the error: the unit's (first) sector
    std::uint32_t kind = ERR_READ;
    std::uint32_t lastError = 0; // errno of the failed transfer; 0 for ERR_VERIFY
    std::string message;         // strerror text, or for ERR_VERIFY what differed
    // A stamped read: the sectors from sector on that failed the same way (message names them).
    std::uint64_t sectors = 1;
    // The pass that found it: its index in the job's pass list and the cycle (both from 0), and
    // its kind, PASS_WRITE or PASS_READ.
    std::uint32_t pass = 0;
    std::uint32_t cycle = 0;
    std::uint32_t passKind = PASS_NONE;
    // A stamped read: what the sectors held instead of their own data, and for shared storage
    // the sector whose data they hold.
    std::optional<StampFindingKind> finding{};
    std::optional<std::uint64_t> heldSector{};
};

// Consecutive sectors of a pass that the run has gone over (the bad ones among them reported
// through onError), and how long that took since the pass began or its previous stretch ended,
// pauses left out; never 0. The stretches of a pass follow each other in sector order.
struct DiagUnitsDone {
    std::uint32_t cycle = 0;
    std::uint32_t passIndex = 0;
    std::uint32_t passKind = PASS_NONE;
    std::uint64_t firstSector = 0;
    std::uint64_t sectors = 0;
    std::uint64_t elapsedUs = 1;
};

// How a run ended: finished (onFinished was called), aborted by the stop request after a good
// unit (onAborted was called), ended by the error rule (the last onError was the end; no end
// event follows), or ended because the medium went away (onMediumRemoved was called): a card
// pulled from its reader, whose size dropped to 0, or whose device is gone. The transfer that
// found it gone is no bad unit and is not reported.
enum class DiagEnd { Finished, Aborted, StoppedByErrors, MediumRemoved };

// Receives the run's events, on the worker thread, in order. A GUI forwards them as queued
// signals; implementations must not block for long (they hold up the run).
class DiagSink {
public:
    virtual ~DiagSink() = default;
    virtual void onError(const DiagErrorInfo& error) = 0;
    virtual void onFinished() = 0;
    virtual void onAborted() = 0;
    virtual void onMediumRemoved() = 0;
    // At the end of a stamped read pass, also one cut short, before any end event: what it
    // found, for the lines of stamp_verify.h's DescribeStampSummary.
    virtual void onStampSummary(const StampSummary& summary) { (void)summary; }
    // Stretches of at least the largest transfer (or one unit where a unit is larger), and
    // the last one of each pass, before any end event: where the run has been, how fast.
    virtual void onUnitsDone(const DiagUnitsDone& done) { (void)done; }
};

// Shared progress of the one running diagnosis, written by the worker and polled by the front
// end; g_bStopTest is set by the front end (1: stop after the next good unit) and cleared by it.
extern std::atomic<int> g_nCurProgress;         // 0..100 within the current cycle
extern std::atomic<int> g_nTotalProgress;       // 0..100 of the whole run
extern std::atomic<std::uint64_t> g_nCurSector; // first sector of the unit being worked on
extern std::atomic<int> g_nAction;              // ACTION_IDLE, ACTION_READING, ACTION_WRITING
extern std::atomic<int> g_bStopTest;

// Runs the whole job on the calling thread and returns when it has ended; the sink has then
// received its last event. Never clears g_bStopTest, never closes the device.
DiagEnd DiagThreadProc(DiagJob& job, DiagSink& sink);

// Sets g_bStopTest and wakes a worker waiting at the gate (gate may be null).
void RequestDiagStop(DiagPauseGate* gate);

// A count that moves whenever the worker begins another unit or action (g_nCurSector and
// g_nAction): what the watch on a card that stops answering follows (engines/stall_watch.h).
std::uint64_t DiagProgressMark();
// The same for a run with a state of its own.
std::uint64_t DiagRunProgressMark(const DiagRunState& state);

// Whether an error that brings the run's count to errorCount ends the run: StopAtError 1, or
// the count greater than ErrLimit. The engine applies it; a front end learns of it from the
// run's end (DiagEnd::StoppedByErrors).
bool ErrorEndsRun(const TestOptions& options, std::uint64_t errorCount);

// Copies the four geometry members into the job's head.
void SetJobGeometry(DiagJob& job, const storage::DiskGeometryInfo& geometry);

// Replaces the job's sector and block counts by those of the addressable size the probe found
// (size / sectorSize, size / blockSize). A size of 0 means the probe failed: the counts stay
// and false is returned, so a failed probe never turns into a test of nothing.
bool ApplyAddressableSize(DiagJob& job, std::uint64_t sizeBytes);

// The full test: a write pass with fill unless ReadOnly, then a read pass with fill unless
// WriteOnly (0, 1 or 2 passes), run cycles times.
void SetFullTestPasses(DiagJob& job, const TestOptions& options, std::uint8_t fill,
                       std::uint32_t cycles);
// The full test with the stamped pattern, numbered run.
void SetStampedTestPasses(DiagJob& job, const TestOptions& options, std::uint64_t run,
                          std::uint32_t cycles);

// The quick test: write 0xFF, read 0xFF, write 0x00, read 0x00, one cycle, whatever the
// options say (they still steer the engine).
void SetQuickTestPasses(DiagJob& job);

} // namespace quilvorn::engines
