#include "terminal_agent.h"

#include "storage/unique_fd.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace quilvorn::cli {

namespace {

// The agent closes this descriptor once it is registered.
constexpr int kNotifyFd = 3;
constexpr int kRegisterTimeoutMs = 10000;

} // namespace

TerminalAgent::~TerminalAgent() {
    if (m_pid > 0) {
        ::kill(m_pid, SIGTERM);
        while (::waitpid(m_pid, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
}

void TerminalAgent::start() {
    if (m_tried || !::isatty(STDIN_FILENO)) {
        return;
    }
    m_tried = true;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        return;
    }
    const storage::UniqueFd readEnd(fds[0]);
    storage::UniqueFd pipeWrite(fds[1]);
    // Kept clear of the descriptor number the agent is told, so that dup2 really copies it.
    storage::UniqueFd writeEnd(::fcntl(pipeWrite.get(), F_DUPFD_CLOEXEC, kNotifyFd + 1));
    pipeWrite.reset();
    if (!writeEnd) {
        return;
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), kNotifyFd);
    std::string program = "pkttyagent";
    std::string processOption = "--process";
    std::string pid = std::to_string(::getpid());
    std::string notifyOption = "--notify-fd";
    std::string notifyFd = std::to_string(kNotifyFd);
    char* argv[] = {program.data(),      processOption.data(), pid.data(),
                    notifyOption.data(), notifyFd.data(),      nullptr};
    pid_t child = -1;
    const int rc = ::posix_spawnp(&child, argv[0], &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    writeEnd.reset();
    if (rc != 0) {
        return; // no polkit agent on this system: polkit's refusal says the rest
    }
    m_pid = child;

    pollfd waitFor{readEnd.get(), POLLIN, 0};
    while (::poll(&waitFor, 1, kRegisterTimeoutMs) < 0 && errno == EINTR) {
    }
    int status = 0;
    if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
        m_pid = -1; // it could not register
    }
}

} // namespace quilvorn::cli
