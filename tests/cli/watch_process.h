/*
 * Starts the test build of the CLI as a child process and hands its output to the test one whole
 * line at a time, each wait bounded by a timeout. The constructor spawns the child with stdout and
 * stderr on separate pipes, line() moves bytes from a pipe into that stream's buffer, and stop()
 * signals the child and reaps it. The destructor kills and reaps a child that was not stopped.
 */
#pragma once

// A watching command (list --watch, bench --watch) as a child whose output is read line by line
// while it runs.

#include "cli_runner.h"

#include <chrono>
#include <string>
#include <vector>

namespace quilvorn::testing {

// The watch as a child whose output is read line by line while it runs.
class WatchProcess {
public:
    explicit WatchProcess(const std::vector<std::string>& args) {
        int out[2], err[2];
        // O_CLOEXEC closes the original pipe ends in the child at exec; the copies that dup2 puts
        // on stdout and stderr stay open.
        if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
        std::vector<std::string> argv = {QUILVORN_CLI_TEST_PATH};
        argv.insert(argv.end(), args.begin(), args.end());
        // cargs points into the strings of argv, so argv must be complete before this and must not
        // change until the spawn returns.
        std::vector<char*> cargs;
        for (auto& arg : argv) {
            cargs.push_back(arg.data());
        }
        cargs.push_back(nullptr);
        if (::posix_spawn(&m_pid, cargs[0], &actions, nullptr, cargs.data(), environ) != 0) {
            m_pid = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        ::close(err[1]);
        m_out = out[0];
        m_err = err[0];
    }
    ~WatchProcess() {
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
        ::close(m_out);
        ::close(m_err);
    }

    // The next whole line on stdout (or stderr), or empty when none came in time.
    std::string line(std::chrono::milliseconds timeout, bool fromStderr = false) {
        std::string& buffer = fromStderr ? m_errText : m_outText;
        const int fd = fromStderr ? m_err : m_out;
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            // One read can bring several lines, so the buffer is searched before any waiting, and
            // what follows the newline is kept for the next call.
            if (const auto end = buffer.find('\n'); end != std::string::npos) {
                std::string first = buffer.substr(0, end);
                buffer.erase(0, end + 1);
                return first;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd p{fd, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
                return {};
            }
            char chunk[4096];
            const ssize_t n = ::read(fd, chunk, sizeof chunk);
            if (n <= 0) {
                return {};
            }
            buffer.append(chunk, static_cast<std::size_t>(n));
        }
    }

    int stop(int signal) {
        ::kill(m_pid, signal);
        int status = 0;
        ::waitpid(m_pid, &status, 0);
        m_pid = -1;
        // A child ended by a signal is reported the way a shell does it: SIGKILL, 9, gives 137.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

private:
    pid_t m_pid = -1;
    int m_out = -1;
    int m_err = -1;
    std::string m_outText;
    std::string m_errText;
};

} // namespace quilvorn::testing
