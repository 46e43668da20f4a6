#pragma once

#include <sys/types.h>

namespace quilvorn::cli {

// polkit's text agent (pkttyagent) for this process: a user who runs the command line at a
// terminal is asked there for the password that udisks2's actions need, as pkexec asks. Only
// started when standard input is a terminal; a script gets polkit's refusal instead.
class TerminalAgent {
public:
    TerminalAgent() = default;
    ~TerminalAgent(); // ends the agent
    TerminalAgent(const TerminalAgent&) = delete;
    TerminalAgent& operator=(const TerminalAgent&) = delete;

    // Starts the agent for this process and waits until polkit knows it; does nothing the
    // second time or without a terminal.
    void start();

private:
    pid_t m_pid = -1;
    bool m_tried = false;
};

} // namespace quilvorn::cli
