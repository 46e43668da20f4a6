#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

namespace quilvorn::engines {

// Pause and resume for a running diagnosis. The worker looks at the gate before every
// transfer and waits there while it is paused; a waiting worker also wakes when the stop
// request (g_bStopTest) is set, so Stop works on a paused run. Any thread may call pause()
// and resume().
class DiagPauseGate {
public:
    void pause();
    void resume();
    [[nodiscard]] bool isPaused() const { return m_paused.load(std::memory_order_acquire); }
    // How long the gate has been paused in all, the pause under way included: a rate measured
    // across a pause leaves it out.
    std::chrono::steady_clock::duration pausedTime();

    // Wakes waiters so they look at their wake-up condition again (RequestDiagStop calls it).
    void notify();

    // Returns at once when not paused; otherwise blocks until resume(), or until wakeUp()
    // returns true (checked on notify() and at least every 20 ms).
    void waitWhilePaused(const std::function<bool()>& wakeUp);

private:
    std::atomic<bool> m_paused{false};
    std::mutex m_mutex;
    std::chrono::steady_clock::duration m_pausedBefore{}; // pauses that have ended
    std::chrono::steady_clock::time_point m_pausedSince;
    std::condition_variable m_changed;
};

} // namespace quilvorn::engines
