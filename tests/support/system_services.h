#pragma once

// The system's own services for tests of a desktop user's way to the media, started for real
// and stopped at the end: a private system bus (dbus-daemon with its own socket), udev
// (systemd-udevd, unless one runs already), polkitd with a rules folder of the test's own and
// udisksd; and an unprivileged test user who runs the program. Needs root. Fixtures on this
// machine take turns (a lock file), as there is one udev and one set of udisks2 state.

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

namespace quilvorn::testing {

class ServicesTurn;
class UdevDaemon;

// What polkit answers the test user for the udisks2 actions the program uses.
enum class PolkitRule {
    None,           // the defaults: an administrator's password, and no agent to ask it
    Allow,          // the rule an administrator adds for card testers (README)
    AskOwnPassword, // the user's own password, kept for the process once given
    AllowLate,      // allowed, each answer seconds late (as while a password dialog is open)
};

// How late polkit answers under PolkitRule::AllowLate.
inline constexpr int kLateAnswerSeconds = 2;

struct UserRun {
    int exitCode = -1; // 128 + signal when killed by one
    std::string out;   // in a terminal: everything the terminal showed
    std::string err;
    int passwordQuestions = 0; // how often the terminal asked for a password
};

class SystemServices {
public:
    // Starts everything; nullptr with the reason when a service cannot run here.
    static std::unique_ptr<SystemServices> start(std::string* whyNot);
    ~SystemServices();
    SystemServices(const SystemServices&) = delete;
    SystemServices& operator=(const SystemServices&) = delete;

    // Puts the rule into polkitd's rules folder and waits until polkitd has loaded it.
    bool setRule(PolkitRule rule, std::string* whyNot);
    // Tells udev of a new block device and waits until udev has settled and udisks2 has an
    // object for it; also the wait before each run, as udev's probes may hold the device.
    bool announce(const std::string& devicePath, std::string* whyNot);
    bool stopUDisks();

    // Runs a program as the test user, with the private bus, a home of its own and extra
    // VAR=value settings; ASAN_OPTIONS and UBSAN_OPTIONS pass through.
    UserRun runAsUser(const std::vector<std::string>& argv,
                      const std::vector<std::string>& environment = {},
                      std::chrono::seconds timeout = std::chrono::minutes(10)) const;
    // The same at a terminal (a pseudo-terminal), where the private bus is also the system's
    // standard one (as polkit's setuid helper only talks to that); every password question is
    // answered with the user's password.
    UserRun runAsUserAtTerminal(const std::vector<std::string>& argv,
                                std::chrono::seconds timeout = std::chrono::minutes(10)) const;

    const std::string& userName() const { return m_user; }
    uid_t uid() const { return m_uid; }
    gid_t gid() const { return m_gid; }
    // A folder the test user may write (pictures, files it makes).
    std::filesystem::path userFolder() const { return m_work / "home"; }
    std::string busAddress() const;
    // The end of a service's output ("udisksd", "polkitd", "udevd", "dbus"), for failure texts.
    std::string log(const std::string& service) const;

private:
    SystemServices() = default;
    bool startPolkit(std::string* whyNot);
    void stopProcess(pid_t& pid) const;
    std::vector<std::string> userEnvironment(const std::vector<std::string>& extra) const;

    std::unique_ptr<ServicesTurn> m_turn;
    std::filesystem::path m_work;
    std::string m_user;
    bool m_createdUser = false;
    std::string m_password;
    uid_t m_uid = 0;
    gid_t m_gid = 0;
    pid_t m_bus = -1;
    std::unique_ptr<UdevDaemon> m_udev;
    pid_t m_polkit = -1;
    pid_t m_udisks = -1;
    PolkitRule m_rule = PolkitRule::None;
};

} // namespace quilvorn::testing
