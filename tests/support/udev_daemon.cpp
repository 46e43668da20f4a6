/*
 * Gives device tests a machine-wide lock and a udev daemon that answers. start() pings first and
 * spawns systemd-udevd only when nothing replies; the stored pid, -1 for a daemon that was already
 * there, tells the destructor whether there is a process to stop. trigger() then talks to
 * whichever daemon runs. Nothing here takes the lock by itself, so a fixture takes its
 * ServicesTurn before start() and keeps it until the UdevDaemon is gone.
 */
#include "support/udev_daemon.h"

#include "support/service_process.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>

namespace quilvorn::testing {

using namespace std::chrono_literals;
using namespace services;

namespace {

constexpr const char* kLockFile = "/tmp/quilvorn-test-services.lock";

} // namespace

std::unique_ptr<ServicesTurn> ServicesTurn::take(std::string* whyNot) {
    const int fd = ::open(kLockFile, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    // flock blocks until the holder closes its descriptor, also when that process dies. The reason
    // is built before close(), which may change errno.
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0) {
        *whyNot = std::string("cannot lock ") + kLockFile + ": " + std::strerror(errno);
        if (fd >= 0) {
            ::close(fd);
        }
        return nullptr;
    }
    return std::unique_ptr<ServicesTurn>(new ServicesTurn(fd));
}

ServicesTurn::~ServicesTurn() {
    ::close(m_fd);
}

std::unique_ptr<UdevDaemon> UdevDaemon::start(const std::filesystem::path& logFile,
                                              std::string* whyNot) {
    const auto running = [&] {
        return runToEnd({"/usr/bin/udevadm", "control", "--ping"}, logFile, 5s) == 0;
    };
    if (running()) {
        return std::unique_ptr<UdevDaemon>(new UdevDaemon(-1, logFile));
    }
    const std::string udevd =
        firstExisting({"/lib/systemd/systemd-udevd", "/usr/lib/systemd/systemd-udevd"});
    if (udevd.empty()) {
        *whyNot =
            "systemd-udevd (package udev) is not installed (tools/install-deps.sh installs it)";
        return nullptr;
    }
    const pid_t pid = spawn({udevd}, baseEnvironment(""), logFile);
    // Owned before the wait, so a failed start below also stops the child through the destructor.
    std::unique_ptr<UdevDaemon> daemon(new UdevDaemon(pid, logFile));
    // The wait ends on an early death as well as on an answered ping; the second alive() tells the
    // two apart.
    if (!waitUntil([&] { return !alive(pid) || running(); }, 10s) || !alive(pid)) {
        *whyNot = "systemd-udevd did not start: " + lastLines(logFile);
        return nullptr;
    }
    return daemon;
}

UdevDaemon::~UdevDaemon() {
    if (m_pid <= 0) {
        return;
    }
    ::kill(m_pid, SIGTERM);
    int status = 0;
    // Zero means the child still runs; its pid or an error ends the wait.
    if (!waitUntil([&] { return ::waitpid(m_pid, &status, WNOHANG) != 0; }, 5s)) {
        ::kill(m_pid, SIGKILL);
        ::waitpid(m_pid, &status, 0);
    }
}

bool UdevDaemon::trigger(const std::string& blockName) const {
    runToEnd({"/usr/bin/udevadm", "trigger", "--action=change", "/sys/class/block/" + blockName},
             m_log);
    // settle waits for events already queued, so it has to follow the trigger.
    return runToEnd({"/usr/bin/udevadm", "settle", "--timeout=30"}, m_log) == 0;
}

} // namespace quilvorn::testing
