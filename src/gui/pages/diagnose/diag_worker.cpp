#include "gui/pages/diagnose/diag_worker.h"

#include <system_error>

namespace quilvorn::gui {

DiagWorker::~DiagWorker() {
    if (m_thread.joinable()) {
        engines::RequestDiagStop(&m_gate);
        m_gate.resume();
        m_thread.join();
    }
}

bool DiagWorker::start(engines::DiagJob& job) {
    if (m_thread.joinable()) {
        return false;
    }
    m_gate.resume();
    m_ended.store(false, std::memory_order_release);
    job.pPause = &m_gate;
    m_recorder.begin(job);
    try {
        m_thread = std::thread([this, &job] {
            const engines::DiagEnd end = engines::DiagThreadProc(job, m_recorder);
            m_ended.store(true, std::memory_order_release);
            m_bridge.onWorkerEnded(end);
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
    m_gate.pause();
    return true;
}

bool DiagWorker::resume() {
    if (!m_thread.joinable()) {
        return false;
    }
    m_gate.resume();
    return true;
}

void DiagWorker::requestStop() {
    engines::RequestDiagStop(&m_gate);
}

bool DiagWorker::joinIfEnded() {
    if (!m_thread.joinable() || !hasEnded()) {
        return false;
    }
    m_thread.join();
    return true;
}

} // namespace quilvorn::gui
