/*
 * Spawns a program found through PATH with both output streams on one pipe, drains that pipe to
 * its end, and only then collects the child's exit code.
 */
#pragma once

// Runs a system tool with an argument vector (no shell) and keeps what it printed.

#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace quilvorn::testing {

struct ToolResult {
    int exitCode = -1;
    std::string output; // stdout and stderr together
};

inline ToolResult runTool(const std::vector<std::string>& argv) {
    ToolResult result;
    int fds[2];
    // Close-on-exec keeps the raw pipe ends out of the child; the adddup2 copies on descriptors 1
    // and 2 stay open there.
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        return result;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
    std::vector<char*> args;
    for (const auto& arg : argv) {
        args.push_back(const_cast<char*>(arg.c_str()));
    }
    args.push_back(nullptr);
    pid_t pid = -1;
    const int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (rc == 0) {
        char chunk[4096];
        ssize_t n = 0;
        // End of file comes once all write ends are closed, which is why the parent closes its own
        // first.
        while ((n = ::read(fds[0], chunk, sizeof chunk)) > 0) {
            result.output.append(chunk, static_cast<std::size_t>(n));
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        // A child ended by a signal gives -1, the same value as a failed spawn.
        result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    ::close(fds[0]);
    return result;
}

} // namespace quilvorn::testing
