#pragma once

// A card that stops answering, as a frozen reader does: the simulated card's server is stopped,
// so every transfer on its block device waits in the kernel, and it goes on after a while (also
// when the test has failed by then).

#include <chrono>
#include <csignal>
#include <thread>

namespace quilvorn::testing {

class CardFreeze {
public:
    explicit CardFreeze(int serverPid) : m_pid(serverPid) {}
    CardFreeze(const CardFreeze&) = delete;
    CardFreeze& operator=(const CardFreeze&) = delete;
    ~CardFreeze() {
        if (m_thaw.joinable()) {
            m_thaw.join();
        }
        ::kill(m_pid, SIGCONT);
    }

    // Freezes the card now and lets it answer again after `duration`.
    void freezeFor(std::chrono::milliseconds duration) {
        ::kill(m_pid, SIGSTOP);
        m_thaw = std::thread([pid = m_pid, duration] {
            std::this_thread::sleep_for(duration);
            ::kill(pid, SIGCONT);
        });
    }

private:
    int m_pid;
    std::thread m_thaw;
};

} // namespace quilvorn::testing
