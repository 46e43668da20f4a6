/*
 * Runs the speed engine on one thread at a time: start() clears the stop flag and rearms the
 * bridge before the thread exists, and joinIfEnded() makes the next start possible.
 */
#include "gui/pages/speed/speed_worker.h"

#include <system_error>

namespace quilvorn::gui {

SpeedWorker::~SpeedWorker() {
    if (m_thread.joinable()) {
        m_bridge.requestStop();
        m_thread.join();
    }
}

bool SpeedWorker::start(engines::SpeedTestParams& params) {
    if (m_thread.joinable()) {
        return false;
    }
    engines::g_bStopSpeed.store(0);
    m_bridge.rearm();
    m_ended.store(false, std::memory_order_release);
    params.sink = &m_bridge.sink();
    try {
        m_thread = std::thread([this, &params] {
            const std::uint32_t code = engines::SpeedTestThread(params);
            // Set before the bridge is told: a joinIfEnded() answering that signal could otherwise
            // read false and leave the thread unjoined.
            m_ended.store(true, std::memory_order_release);
            m_bridge.onWorkerEnded(code);
        });
    } catch (const std::system_error&) {
        return false; // no thread: the test never started
    }
    return true;
}

bool SpeedWorker::joinIfEnded() {
    if (!m_thread.joinable() || !hasEnded()) {
        return false;
    }
    m_thread.join();
    return true;
}

} // namespace quilvorn::gui
