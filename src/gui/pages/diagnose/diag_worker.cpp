/*
 * Runs one operation at a time on its own thread, which sets m_ended and then signals the bridge;
 * joinIfEnded must collect that thread before start accepts another operation.
 */
#include "gui/pages/diagnose/diag_worker.h"

#include <system_error>
#include <utility>

namespace quilvorn::gui {

DiagWorker::~DiagWorker() {
    if (m_thread.joinable()) {
        // Stop is set before the release, so a held run finds it when it goes on.
        m_op->requestStop();
        m_op->resume();
        m_thread.join();
    }
}

bool DiagWorker::start(std::shared_ptr<engines::DiagOperation> op) {
    // A finished thread stays joinable until joined, and assigning over it would terminate the
    // program.
    if (m_thread.joinable()) {
        return false;
    }
    m_op = std::move(op);
    // Cleared before the thread exists, so a quick run's end can't be overwritten.
    m_ended.store(false, std::memory_order_release);
    try {
        m_thread = std::thread([this, op = m_op] {
            (void)op->run();
            // Set before the signal, so a receiver that calls joinIfEnded finds the run ended.
            m_ended.store(true, std::memory_order_release);
            m_bridge.onWorkerEnded();
        });
    } catch (const std::system_error&) {
        return false; // no thread: the run never started
    }
    return true;
}

bool DiagWorker::pause() {
    if (!m_thread.joinable() || hasEnded()) {
        return false;
    }
    m_op->pause();
    return true;
}

bool DiagWorker::resume() {
    if (!m_thread.joinable()) {
        return false;
    }
    m_op->resume();
    return true;
}

void DiagWorker::requestStop() {
    if (m_op) {
        m_op->requestStop();
    }
}

bool DiagWorker::joinIfEnded() {
    if (!m_thread.joinable() || !hasEnded()) {
        return false;
    }
    // Waits at most for the thread's last step, the bridge call after m_ended.
    m_thread.join();
    return true;
}

} // namespace quilvorn::gui
