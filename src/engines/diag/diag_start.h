#pragma once

// The start of a diagnosis run, shared by the Diagnose page and `quilvorn-cli diagnose`:
//
//   pass check → busy check → geometry → empty and size checks → write protection (runs
//   that write) → erase question (likewise) → unmount (the raw write rule,
//   storage/raw_write_rule.h) → size probe (waited for, with a time-out) → open (exclusive
//   when the run writes) → passes → stop request cleared
//
// The run covers every sector the medium advertises, also the tail beyond its last whole
// cylinder; the probe tells whether that tail can be read, and a probe that stops short of the
// advertised size is a fault of the card (probeStoppedShort), whatever the run finds.
//
// without the front end's boxes and log lines. The front end answers the questions through
// DiagStartQuestions and prints what each step found. The probe is waited for between the two
// halves, so that a window can wait on its timer and a command line can simply block:
//
//   DiagStart start(request, options, setup);
//   if (start.begin(questions) == DiagStartStatus::Probing) {
//       start.awaitProbe();             // or poll probeFinished() up to timing.probeWaits times
//       if (start.finish() == DiagStartStatus::Ready) { /* run DiagThreadProc(setup.job) */ }
//   }

#include "engines/diag/diag_job.h"
#include "engines/options/test_options.h"
#include "storage/geometry.h"
#include "storage/io_error.h"
#include "storage/mounts.h"
#include "storage/raw_device.h"
#include "storage/raw_write_rule.h"
#include "storage/size_probe.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quilvorn::engines {

// How long a start waits for the size probe, and how fast its run goes.
struct DiagTiming {
    storage::ProbeTiming probe;               // the probe's pause before each read
    int probeWaits = 50;                      // waits before going on with the geometry's size
    std::chrono::milliseconds probeWait{120}; // length of one wait
    std::uint32_t cyclePauseMs = kDefaultCyclePauseMs;
};

struct DiagStartRequest {
    std::string device;    // the medium's whole-disk node, or a disk image
    bool quick = false;    // the quick test's four fixed passes; else the full test
    std::uint8_t fill = 0; // full test: the pattern byte
    bool stamped = false;  // full test: the stamped pattern instead of the byte
    // The fast capacity check (engines/fake) instead of a surface test: the same start, its
    // own question, no size probe, no passes; the front end runs the check on setup.device.
    bool capacityCheck = false;
    std::uint32_t cycles = 1; // full test: how often its passes run
    bool listedEmpty = false; // the drive list shows the reader without a medium
    DiagTiming timing;
    DiagRunState* state = nullptr; // the run's own progress and stop (DiagJob::pState)
};

// What a run works with while it goes on; the front end keeps it until the run has ended.
// The device stays open after the run until the front end closes it or the next start does.
struct DiagRunSetup {
    DiagJob job;
    std::optional<storage::RawDevice> device;
};

// The questions of a start. Each front end asks them its own way.
class DiagStartQuestions {
public:
    virtual ~DiagStartQuestions() = default;
    // Whether the medium may be erased; mounted names the file systems that will be unmounted
    // first. Asked only of a run that writes, once the medium is known to be there.
    virtual bool confirmErase(const std::vector<storage::MountedFilesystem>& mounted) = 0;
    // The geometry cannot be read: true to format the medium instead of testing it.
    virtual bool offerFormat() = 0;
    // Whether the capacity check may write test data over parts of the medium (it puts them
    // back at its end); mounted as for confirmErase.
    virtual bool confirmCapacityCheck(const std::vector<storage::MountedFilesystem>& mounted) {
        return confirmErase(mounted);
    }
};

enum class DiagStartStatus {
    NoPassToRun,  // a full test with ReadOnly and WriteOnly: nothing asked, nothing tested
    Busy,         // another program holds the medium: nothing asked, nothing opened
    Declined,     // the erase question was declined
    FormatChosen, // no geometry, and the user chose to format the medium
    NoGeometry,   // no geometry, and no format
    EmptyDrive,   // the reader holds no medium
    TooSmall,     // the medium holds less than one cylinder: too small to test
    // A run that writes on a medium the kernel marks read-only (begin, before any question),
    // or whose open for writing was refused as read-only (finish): nothing was written.
    WriteProtected,
    UnmountFailed, // a file system stayed mounted: nothing was opened, nothing written
    Probing,       // begin() went through: the size probe runs (none for the capacity check),
                   // finish() comes next
    OpenFailed,    // the device could not be opened (begin: the system refused to open it)
    Ready,         // setup.job is complete: start the worker
};

// The question a start asks between look() and clear(), when it asks one.
enum class DiagStartQuestion { None, OfferFormat, ConfirmErase, ConfirmCapacityCheck };

// What look() found: the start ends (end), or it goes on after its question.
struct DiagStartLook {
    std::optional<DiagStartStatus> end;
    DiagStartQuestion question = DiagStartQuestion::None;
    std::vector<storage::MountedFilesystem> mounted; // what the erase questions name
};

// Asks the question look() found (yes when there is none).
bool AskDiagStartQuestion(DiagStartQuestions& questions, const DiagStartLook& seen);

// The start's end after the user answered question (yes or no); none when it goes on.
std::optional<DiagStartStatus> DiagStartAnswered(DiagStartQuestion question, bool yes);

// What the geometry says about a medium, before anything is asked or changed. A reader that
// the drive list shows without a medium has no geometry to read: that is an empty drive, not a
// medium to format. A medium smaller than one cylinder has a geometry of no cylinders.
enum class DiagMedium { Present, NoGeometry, Empty, TooSmall };
DiagMedium ReadDiagMedium(const std::string& device, bool listedEmpty,
                          storage::DiskGeometryInfo& geometry);

// The checks of the medium every start makes, before anything is asked, in their order: another
// program holds it (Busy), its geometry cannot be read (NoGeometry), the reader is empty
// (EmptyDrive), it holds less than one cylinder (TooSmall). A command that starts no run
// through DiagStart refuses a medium by the same rule.
struct DiagMediumCheck {
    std::optional<DiagStartStatus> refusal;
    storage::MediumHolders holders; // also its mounted file systems
    storage::DiskGeometryInfo geometry;
};
DiagMediumCheck CheckDiagMedium(const std::string& device, bool listedEmpty);

class DiagStart {
public:
    // options and setup must outlive the run; the job points at both.
    DiagStart(DiagStartRequest request, const TestOptions& options, DiagRunSetup& setup);

    DiagStart(const DiagStart&) = delete;
    DiagStart& operator=(const DiagStart&) = delete;

    // The pass and busy checks, the geometry and empty checks, the erase question, the unmount
    // and the start of the size probe (not for the capacity check). Probing when the run can go on;
    // onProbeEnded is the probe's end notice (see storage::SizeProbe for where it runs).
    DiagStartStatus begin(DiagStartQuestions& questions,
                          storage::SizeProbe::EndedNotice onProbeEnded = {});

    // begin() in steps, for a front end whose thread must not wait (a window): look(), clear()
    // and finish() may wait for the system (udisks2 behind polkit's password dialog, a slow
    // card) and run off that thread; the question (DiagStartAnswered) comes between look() and
    // clear(), asked on it. begin() is look, question, clear.
    //
    // The pass and busy checks, the geometry and empty checks and the write protection.
    DiagStartLook look();
    // After look() and a yes: the job's geometry and size, the unmount and the start of the
    // size probe. Probing or UnmountFailed.
    DiagStartStatus clear(storage::SizeProbe::EndedNotice onProbeEnded = {});

    [[nodiscard]] bool probeStarted() const { return m_probe && m_probe->started(); }
    [[nodiscard]] bool probeFinished() const { return m_probe && m_probe->finished(); }
    // For a front end that may block: up to timing.probeWaits waits of timing.probeWait,
    // beforeWait(k) called before wait k (1-based); true when the probe ended in time.
    bool awaitProbe(const std::function<void(int wait)>& beforeWait = {});

    // The probe's size when it ended, the open (exclusive when the run writes), the passes,
    // and the stop request cleared. Ready, WriteProtected or OpenFailed.
    DiagStartStatus finish();

    [[nodiscard]] const std::string& device() const { return m_request.device; }
    // Whether the run writes: the quick test and the capacity check always do, the full test
    // unless ReadOnly.
    [[nodiscard]] bool writes() const;
    // The file systems unmounted before the run, also when a later one could not be.
    [[nodiscard]] const std::vector<storage::MountedFilesystem>& unmounted() const {
        return m_clearance.unmounted;
    }
    // After UnmountFailed: those still mounted, and why the unmount failed.
    [[nodiscard]] const std::vector<storage::MountedFilesystem>& stillMounted() const {
        return m_clearance.stillMounted;
    }
    [[nodiscard]] const storage::IoError& unmountError() const { return m_clearance.error; }
    // After finish(): the size the probe found readable; none when the probe failed or did
    // not end in time. The run covers the advertised size either way.
    [[nodiscard]] std::optional<std::uint64_t> addressableSize() const { return m_addressableSize; }
    // After begin(): the size the medium advertises (0: unknown; the run then covers the
    // geometry's whole cylinders).
    [[nodiscard]] std::uint64_t advertisedSize() const { return m_advertisedBytes; }
    // After begin(): the medium's sector size.
    [[nodiscard]] std::uint32_t sectorSize() const { return m_setup.job.sectorSize; }
    // After finish(): the probe found reads failing below the advertised size.
    [[nodiscard]] bool probeStoppedShort() const {
        return m_addressableSize && *m_addressableSize < m_advertisedBytes;
    }
    // After OpenFailed (from begin() or finish()): why.
    [[nodiscard]] const storage::IoError& openError() const { return m_openError; }

private:
    DiagStartRequest m_request;
    const TestOptions& m_options;
    DiagRunSetup& m_setup;
    storage::DiskGeometryInfo m_geometry; // as look() read it
    storage::WriteClearance m_clearance;
    storage::IoError m_openError;
    std::optional<std::uint64_t> m_addressableSize;
    std::uint64_t m_advertisedBytes = 0;
    std::optional<storage::SizeProbe> m_probe;
};

} // namespace quilvorn::engines
