/*
 * Runs helper programs as children of the test process and polls them against a deadline. spawn
 * forks and execs with a given environment and log; runToEnd waits for the program to finish,
 * while one left running can be watched with alive and waitUntil, and lastLines turns its log into
 * failure text.
 */
#include "support/service_process.h"

#include <algorithm>
#include <fcntl.h>
#include <fstream>
#include <signal.h>
#include <sstream>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace quilvorn::testing::services {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string firstExisting(std::initializer_list<const char*> candidates, int mode) {
    for (const char* path : candidates) {
        if (::access(path, mode) == 0) {
            return path;
        }
    }
    return {};
}

// The pointers lead into strings, which must stay alive and unchanged while the result is in use;
// execve needs the closing null.
std::vector<char*> cArgs(std::vector<std::string>& strings) {
    std::vector<char*> out;
    for (auto& s : strings) {
        out.push_back(s.data());
    }
    out.push_back(nullptr);
    return out;
}

// Starts a program with its output in logFile; the child is told to end with the test
// process (as long as it keeps its user).
pid_t spawn(std::vector<std::string> argv, std::vector<std::string> env, const fs::path& logFile) {
    // Built before the fork, so the child allocates no memory between fork and exec.
    auto args = cArgs(argv);
    auto envp = cArgs(env);
    const pid_t pid = ::fork();
    if (pid != 0) {
        return pid;
    }
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    const int log = ::open(logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    // Both descriptors close at exec; the copies made by dup2 do not carry the flag and stay open.
    const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ::dup2(null, STDIN_FILENO);
    ::dup2(log, STDOUT_FILENO);
    ::dup2(log, STDERR_FILENO);
    ::setsid();
    ::execve(args[0], args.data(), envp.data());
    ::_exit(127);
}

std::string readFile(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string lastLines(const fs::path& log) {
    std::string text = readFile(log);
    if (text.size() > 600) {
        text = "..." + text.substr(text.size() - 600);
    }
    std::replace(text.begin(), text.end(), '\n', ' ');
    return text;
}

std::vector<std::string> baseEnvironment(const std::string& busAddress) {
    return {"PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin", "LANG=C.UTF-8",
            "DBUS_SYSTEM_BUS_ADDRESS=" + busAddress};
}

// Runs a program to its end (as root) and gives its exit status; output goes to logFile.
int runToEnd(std::vector<std::string> argv, const fs::path& logFile, std::chrono::seconds timeout) {
    const pid_t pid = spawn(std::move(argv), baseEnvironment(""), logFile);
    if (pid < 0) {
        return -1;
    }
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(20ms);
    }
    // A death by signal maps as in a shell: SIGKILL gives 137. A program that could not be
    // executed gives 127, from spawn.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

bool alive(pid_t pid) {
    int status = 0;
    // A child that has ended is reaped here, so its exit status is lost to later callers. The pid
    // check keeps 0 and -1 from waitpid, where they mean a process group or any child.
    return pid > 0 && ::waitpid(pid, &status, WNOHANG) == 0;
}

bool waitUntil(const std::function<bool()>& ready, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // ready is tried before the clock is read, so it runs at least once even with a zero timeout.
    while (!ready()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

} // namespace quilvorn::testing::services
