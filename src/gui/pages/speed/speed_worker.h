#pragma once

#include "engines/speed/speed_engine.h"
#include "gui/bridges/speed_sink_bridge.h"

#include <atomic>
#include <thread>

namespace quilvorn::gui {

// The Speed page's worker: one thread per test that runs the speed engine with the bridge as
// its sink. The window thread joins the thread only once its engine has returned (the bridge's
// workerEnded), so it never waits for a worker that may be waiting for it.
class SpeedWorker {
public:
    SpeedWorker() = default;
    // A test still going is stopped and waited for (at program end only: closing is refused
    // while a test runs). The stop releases a worker waiting for its message.
    ~SpeedWorker();

    SpeedWorker(const SpeedWorker&) = delete;
    SpeedWorker& operator=(const SpeedWorker&) = delete;

    SpeedSinkBridge& bridge() { return m_bridge; }

    // Clears g_bStopSpeed, rearms the bridge and starts SpeedTestThread on a new thread with
    // params, whose sink becomes the bridge's. params must stay in place until the thread has
    // been joined. False when the previous thread has not been joined or no thread can start.
    bool start(engines::SpeedTestParams& params);

    bool hasThread() const { return m_thread.joinable(); }
    bool hasEnded() const { return m_ended.load(std::memory_order_acquire); }

    void requestStop() { m_bridge.requestStop(); }
    // Whether the worker waits for the page to handle its message (any thread may ask).
    bool isWaitingForPage() const { return m_bridge.waitingForPage(); }

    // Joins the thread when its engine has returned; false (and nothing done) otherwise.
    bool joinIfEnded();

private:
    SpeedSinkBridge m_bridge;
    std::atomic<bool> m_ended{false};
    std::thread m_thread;
};

} // namespace quilvorn::gui
