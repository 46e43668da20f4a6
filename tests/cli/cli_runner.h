#pragma once

// Runs quilvorn-cli with an argument vector (no shell) in the test's own environment, feeds its
// stdin, keeps stdout and stderr apart, and can send it a signal once its stderr shows a given
// text. runCli runs the test build of the program (quilvorn-cli-test), which takes the
// machine's settings from leading flags; runProgram runs any program, such as the real one.

#include <fcntl.h>
#include <functional>
#include <optional>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

extern char** environ;

namespace quilvorn::testing {

struct CliRun {
    int exitCode = -1; // 128 + signal when it was killed by one
    std::string out;
    std::string err;
};

struct CliSignalWhen {
    std::string stderrText; // send once this text has appeared on stderr
    int signal = SIGINT;
    std::function<void()> action = {}; // when set, run instead of sending the signal
};

inline CliRun runProgram(const std::string& program, const std::vector<std::string>& args,
                         const std::string& input = {},
                         std::optional<CliSignalWhen> signalWhen = std::nullopt) {
    CliRun run;
    int in[2], out[2], err[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 ||
        ::pipe2(err, O_CLOEXEC) != 0) {
        return run;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    std::vector<std::string> argv = {program};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargs;
    for (auto& arg : argv) {
        cargs.push_back(arg.data());
    }
    cargs.push_back(nullptr);
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, cargs[0], &actions, nullptr, cargs.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    if (rc == 0 && !input.empty()) {
        // Small answers fit the pipe; the program reads them when it asks.
        [[maybe_unused]] const ssize_t n = ::write(in[1], input.data(), input.size());
    }
    ::close(in[1]);
    if (rc != 0) {
        ::close(out[0]);
        ::close(err[0]);
        return run;
    }
    // Read both pipes together so that neither can fill up and stall the program.
    bool signalled = false;
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    int open = 2;
    while (open > 0) {
        if (::poll(fds, 2, 1000) < 0) {
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
                continue;
            }
            char chunk[4096];
            const ssize_t n = ::read(fds[i].fd, chunk, sizeof chunk);
            if (n <= 0) {
                ::close(fds[i].fd);
                fds[i].fd = -1;
                --open;
                continue;
            }
            (i == 0 ? run.out : run.err).append(chunk, static_cast<std::size_t>(n));
        }
        if (signalWhen && !signalled && run.err.find(signalWhen->stderrText) != std::string::npos) {
            if (signalWhen->action) {
                signalWhen->action();
            } else {
                ::kill(pid, signalWhen->signal);
            }
            signalled = true;
        }
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return run;
}

inline CliRun runCli(const std::vector<std::string>& args, const std::string& input = {},
                     std::optional<CliSignalWhen> signalWhen = std::nullopt) {
    return runProgram(QUILVORN_CLI_TEST_PATH, args, input, std::move(signalWhen));
}

// The lines of a program's output, without their line ends.
inline std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> all;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        all.push_back(line);
    }
    return all;
}

} // namespace quilvorn::testing
