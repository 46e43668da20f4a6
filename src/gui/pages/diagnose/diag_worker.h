#pragma once

#include "engines/diag/diag_job.h"
#include "engines/diag/diag_pause_gate.h"
#include "engines/report/test_evidence.h"
#include "gui/bridges/diag_sink_bridge.h"

#include <atomic>
#include <thread>

namespace quilvorn::gui {

// The Diagnose page's worker: one thread per run that runs the diagnosis engine with the
// bridge as its sink, and the pause gate that stands in for suspending the thread. The thread
// is joined only once it has ended, so the window thread never waits for a run in progress.
class DiagWorker {
public:
    DiagWorker() = default;
    // A run still going is asked to stop and waited for (at program end only: closing is
    // refused while a run goes on).
    ~DiagWorker();

    DiagWorker(const DiagWorker&) = delete;
    DiagWorker& operator=(const DiagWorker&) = delete;

    DiagSinkBridge& bridge() { return m_bridge; }
    // What the last run found, for its report; read once it has ended.
    const engines::DiagEvidenceRecorder& recorder() const { return m_recorder; }

    // Starts DiagThreadProc on a new thread with job, whose pause gate becomes this worker's.
    // The job, its options and its device must stay unchanged until the run has ended. False
    // when the previous thread has not been joined or no thread can be started.
    bool start(engines::DiagJob& job);

    // Whether a started thread has not been joined yet, and whether its engine has returned.
    bool hasThread() const { return m_thread.joinable(); }
    bool hasEnded() const { return m_ended.load(std::memory_order_acquire); }

    // Holds or releases the run between units; false when there is no run to hold or release.
    bool pause();
    bool resume();
    bool isPaused() const { return m_gate.isPaused(); }

    // Sets g_bStopTest and wakes the worker if it waits at the gate.
    void requestStop();

    // Joins the thread when its engine has returned; false (and nothing done) otherwise.
    bool joinIfEnded();

private:
    DiagSinkBridge m_bridge;
    engines::DiagEvidenceRecorder m_recorder{m_bridge}; // the engine's sink: passes all on
    engines::DiagPauseGate m_gate;
    std::atomic<bool> m_ended{false};
    std::thread m_thread;
};

} // namespace quilvorn::gui
