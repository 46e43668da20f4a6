#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

namespace quilvorn::engines {

// The wait of a "sent" message between two threads: the sender hands a message over and waits
// until the receiving thread has handled it, or until a stop releases the wait. Once released,
// later sends do not wait either, until the next run rearms the handshake: a receiver that
// waits for the sender to end after a stop never waits on a sender that waits on it.
//
//   sender (worker)               receiver (window thread)
//   send(post) --post(ticket)-->  queued; handled later: handled(ticket)
//     waits  <------------------  handled(ticket)       or   release() (Stop)
class SendHandshake {
public:
    // Calls post with the message's ticket (post must queue the message and return, not handle
    // it), then waits. True when the receiver has handled it; false when a release ended the
    // wait (the receiver may still handle the message later).
    bool send(const std::function<void(std::uint64_t ticket)>& post);
    // The message with this ticket has been handled. Tickets of messages nobody waits for any
    // more (a run that was released, an earlier message) change nothing.
    void handled(std::uint64_t ticket);
    // Wakes a waiting sender; until rearm, sends return at once after posting.
    void release();
    // Before a run starts: sends wait again.
    void rearm();
    bool released() const;
    // Whether a message was sent that the receiver has not handled yet and no release came:
    // the sender waits for the receiver, not for anything else.
    bool pending() const;

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::uint64_t m_lastTicket = 0;
    std::uint64_t m_handledTicket = 0; // tickets only grow, so this holds for every earlier one
    bool m_released = false;
};

} // namespace quilvorn::engines
