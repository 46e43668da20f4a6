/*
 * Gives each message a growing ticket and lets its sender sleep until the handled mark reaches
 * that ticket or the release flag is set; one mutex guards both counters and the flag.
 */
#include "engines/speed/send_handshake.h"

#include <algorithm>

namespace quilvorn::engines {

bool SendHandshake::send(const std::function<void(std::uint64_t ticket)>& post) {
    std::uint64_t ticket = 0;
    {
        const std::lock_guard lock(m_mutex);
        ticket = ++m_lastTicket;
    }
    // Unlocked: a receiver on the same thread may handle the message inside post.
    post(ticket);
    std::unique_lock lock(m_mutex);
    // The condition is tested before sleeping, so an answer given inside post or an earlier
    // release is not missed.
    m_changed.wait(lock, [&] { return m_handledTicket >= ticket || m_released; });
    return m_handledTicket >= ticket;
}

void SendHandshake::handled(std::uint64_t ticket) {
    {
        const std::lock_guard lock(m_mutex);
        // The mark never moves back: after ticket 5, a late 3 leaves it at 5.
        m_handledTicket = std::max(m_handledTicket, ticket);
    }
    m_changed.notify_all();
}

void SendHandshake::release() {
    {
        const std::lock_guard lock(m_mutex);
        m_released = true;
    }
    m_changed.notify_all();
}

// The counters keep their values, so a late answer from an earlier run stays below the tickets of
// the new one.
void SendHandshake::rearm() {
    const std::lock_guard lock(m_mutex);
    m_released = false;
}

bool SendHandshake::pending() const {
    const std::lock_guard lock(m_mutex);
    return m_lastTicket > m_handledTicket && !m_released;
}

bool SendHandshake::released() const {
    const std::lock_guard lock(m_mutex);
    return m_released;
}

} // namespace quilvorn::engines
