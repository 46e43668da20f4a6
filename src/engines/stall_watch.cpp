/*
 * A polling thread samples a progress count and reports when it stands still. The callbacks run on
 * that thread with the mutex held, so the destructor waits for one in progress, and a callback
 * must not destroy the watch.
 */
#include "engines/stall_watch.h"

#include <algorithm>

namespace quilvorn::engines {

StallWatch::StallWatch(std::function<std::uint64_t()> progress, std::chrono::milliseconds limit,
                       std::function<void()> onStall, std::function<bool()> held)
    : m_progress(std::move(progress)), m_limit(limit), m_onStall(std::move(onStall)),
      m_held(std::move(held)), m_thread([this] { run(); }) {}

std::string CardNotAnsweringLine() {
    return std::string(kCardNotAnswering) + ". The test ends when the system lets go of it.";
}

StallWatch::~StallWatch() {
    {
        std::lock_guard lock(m_mutex);
        m_stop = true;
    }
    m_wake.notify_all();
    m_thread.join();
}

void StallWatch::run() {
    using Clock = std::chrono::steady_clock;
    // A tenth of the limit, within 1 ms to 1 s: 30 s gives 3 s, cut to 1 s.
    const auto step =
        std::clamp(m_limit / 10, std::chrono::milliseconds(1), std::chrono::milliseconds(1000));
    std::uint64_t last = m_progress();
    auto since = Clock::now();
    bool told = false;
    std::unique_lock lock(m_mutex);
    // The predicate is tested before sleeping too, so a stop set early is not missed.
    while (!m_wake.wait_for(lock, step, [this] { return m_stop; })) {
        const std::uint64_t now = m_progress();
        if (m_held && m_held()) {
            last = now;
            since = Clock::now();
        } else if (now != last) {
            last = now;
            since = Clock::now();
            told = false;
        } else if (!told && Clock::now() - since >= m_limit) {
            told = true;
            m_onStall();
        }
    }
}

} // namespace quilvorn::engines
