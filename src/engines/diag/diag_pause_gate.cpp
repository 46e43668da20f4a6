/*
 * Holds a worker back while a pause is set and adds up the time spent paused. The flag, the start
 * of the current pause and the total of ended ones change under one mutex.
 */
#include "diag_pause_gate.h"

#include <chrono>

namespace quilvorn::engines {

void DiagPauseGate::pause() {
    std::lock_guard lock(m_mutex);
    // A repeated pause() keeps the first start time, so the time already paused still counts.
    if (!m_paused.load(std::memory_order_relaxed)) {
        m_pausedSince = std::chrono::steady_clock::now();
    }
    m_paused.store(true, std::memory_order_release);
}

void DiagPauseGate::resume() {
    {
        std::lock_guard lock(m_mutex);
        if (m_paused.load(std::memory_order_relaxed)) {
            m_pausedBefore += std::chrono::steady_clock::now() - m_pausedSince;
        }
        m_paused.store(false, std::memory_order_release);
    }
    m_changed.notify_all();
}

std::chrono::steady_clock::duration DiagPauseGate::pausedTime() {
    std::lock_guard lock(m_mutex);
    if (m_paused.load(std::memory_order_relaxed)) {
        return m_pausedBefore + (std::chrono::steady_clock::now() - m_pausedSince);
    }
    return m_pausedBefore;
}

// Passing through the mutex lets a waiter that has just tested wakeUp() reach its wait first, so
// the notification is not lost.
void DiagPauseGate::notify() {
    { std::lock_guard lock(m_mutex); }
    m_changed.notify_all();
}

void DiagPauseGate::waitWhilePaused(const std::function<bool()>& wakeUp) {
    if (!isPaused()) {
        return;
    }
    std::unique_lock lock(m_mutex);
    // The stop flag can be set by code that does not know the gate: poll it as well.
    while (m_paused.load(std::memory_order_acquire) && !wakeUp()) {
        m_changed.wait_for(lock, std::chrono::milliseconds(20));
    }
}

} // namespace quilvorn::engines
