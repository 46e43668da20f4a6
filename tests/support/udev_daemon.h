#pragma once

// udev for device tests: the machine's own when it runs, else systemd-udevd started for the
// test and stopped at its end. Fixtures that use udev take turns (ServicesTurn), as a machine
// has one udev.

#include <filesystem>
#include <memory>
#include <string>
#include <sys/types.h>

namespace quilvorn::testing {

// The turn of one test process at the machine's services: a lock file, held while it lives.
class ServicesTurn {
public:
    // Waits for the turn; nullptr with the reason when the lock cannot be taken.
    static std::unique_ptr<ServicesTurn> take(std::string* whyNot);
    ~ServicesTurn();
    ServicesTurn(const ServicesTurn&) = delete;
    ServicesTurn& operator=(const ServicesTurn&) = delete;

private:
    explicit ServicesTurn(int fd) : m_fd(fd) {}
    int m_fd;
};

class UdevDaemon {
public:
    // nullptr with the reason when udev neither runs nor can be started (needs root).
    static std::unique_ptr<UdevDaemon> start(const std::filesystem::path& logFile,
                                             std::string* whyNot);
    ~UdevDaemon(); // stops the daemon when this started it
    UdevDaemon(const UdevDaemon&) = delete;
    UdevDaemon& operator=(const UdevDaemon&) = delete;

    // Sends udev a change event for a block device (loop0) and waits until udev has handled
    // it (`udevadm trigger`, then `udevadm settle`); false when udev did not settle.
    bool trigger(const std::string& blockName) const;

private:
    UdevDaemon(pid_t pid, std::filesystem::path log) : m_pid(pid), m_log(std::move(log)) {}
    pid_t m_pid;
    std::filesystem::path m_log;
};

} // namespace quilvorn::testing
