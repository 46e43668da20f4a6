#pragma once

#include "engines/diag/diag_operation.h"
#include "gui/bridges/diag_sink_bridge.h"

#include <atomic>
#include <memory>
#include <thread>

namespace quilvorn::gui {

// The Diagnose page's worker: one thread per run that runs the operation, whose sink is the
// bridge. The thread is joined only once it has ended, so the window thread never waits for a
// run in progress.
class DiagWorker {
public:
    DiagWorker() = default;
    // A run still going is asked to stop and waited for (at program end only: closing is
    // refused while a run goes on).
    ~DiagWorker();

    DiagWorker(const DiagWorker&) = delete;
    DiagWorker& operator=(const DiagWorker&) = delete;

    // The sink of the operations this worker runs.
    DiagSinkBridge& bridge() { return m_bridge; }

    // Runs op (prepared, Ready) on a new thread; the worker shares it until the thread is
    // joined. False when the previous thread has not been joined or no thread can be started.
    bool start(std::shared_ptr<engines::DiagOperation> op);

    // Whether a started thread has not been joined yet, and whether its run has returned.
    [[nodiscard]] bool hasThread() const { return m_thread.joinable(); }
    [[nodiscard]] bool hasEnded() const { return m_ended.load(std::memory_order_acquire); }

    // Holds or releases the run between units; false when there is no run to hold or release.
    bool pause();
    bool resume();
    [[nodiscard]] bool isPaused() const { return m_op && m_op->isPaused(); }

    // The run's own stop; wakes it if it is held.
    void requestStop();

    // Joins the thread when its run has returned; false (and nothing done) otherwise.
    bool joinIfEnded();

private:
    DiagSinkBridge m_bridge;
    std::shared_ptr<engines::DiagOperation> m_op;
    std::atomic<bool> m_ended{false};
    std::thread m_thread;
};

} // namespace quilvorn::gui
