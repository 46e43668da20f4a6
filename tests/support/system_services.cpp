/*
 * Brings up a private set of system services and an unprivileged account for tests, then runs
 * programs under that account. Start order follows dependency: the bus first, then udev, then
 * polkitd and udisksd, which are reached over that bus; the destructor stops them in reverse.
 * Their configuration, logs and socket share one work folder whose name carries the process id, so
 * a later run can recognise and delete it. Readiness is found by polling, either for a name on the
 * bus or for text in a log. The run methods fork a child under the test user's ids and hand its
 * output descriptors to a common collector.
 */
#include "support/system_services.h"

#include "support/service_process.h"
#include "support/udev_daemon.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusVariant>
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <poll.h>
#include <pty.h>
#include <pwd.h>
#include <random>
#include <regex>
#include <sstream>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

namespace quilvorn::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// One fixed account name is shared by the runs on a machine, which is one reason for fixtures to
// take turns.
constexpr const char* kUser = "quilvorn-tester";
using namespace services;

// The udisks2 actions the program asks for (the README's table), the -system ones too: to
// udisks2 a loop device is the machine's own.
constexpr const char* kActions[] = {
    "org.freedesktop.udisks2.open-device",
    "org.freedesktop.udisks2.open-device-system",
    "org.freedesktop.udisks2.filesystem-unmount-others",
    "org.freedesktop.udisks2.filesystem-mount",
    "org.freedesktop.udisks2.filesystem-mount-system",
    "org.freedesktop.udisks2.modify-device",
    "org.freedesktop.udisks2.modify-device-system",
};

// A connection of its own for each look: one that failed before the bus was up would
// otherwise be handed out again under its name.
template <class Look> bool lookAtBus(const std::string& address, Look look) {
    // The name is fixed, so one look has to end before the next begins: connecting again under a
    // name still in use returns the existing connection.
    const QString name = QStringLiteral("quilvorn-test-services");
    // The inner block destroys the local connection object before the disconnect below, because Qt
    // keeps a connection open while an object still refers to it.
    bool seen = false;
    {
        const auto bus = QDBusConnection::connectToBus(QString::fromStdString(address), name);
        // The callback runs only on a live connection. A bus that is not up yet gives false, the
        // same as a negative answer, so callers can simply poll.
        seen = bus.isConnected() && look(bus);
    }
    QDBusConnection::disconnectFromBus(name);
    return seen;
}

bool nameOwned(const std::string& address, const char* name) {
    return lookAtBus(address, [&](const QDBusConnection& bus) {
        return bus.interface()->isServiceRegistered(QString::fromLatin1(name)).value();
    });
}

// The alphabet has exactly 32 characters, leaving out l, o, 0 and 1, so the remainder stays inside
// the string and favours no character. A draw of 70, for example, gives 70 % 32 = 6, the letter g.
// The result is 19 characters long with its prefix.
std::string randomPassword() {
    std::random_device device;
    std::string password = "Qv-";
    for (int i = 0; i < 16; ++i) {
        password += "abcdefghijkmnpqrstuvwxyz23456789"[device() % 32];
    }
    return password;
}

// A pseudo-terminal's master reads the terminal settings of its other side.
void waitForEchoOff(int masterFd) {
    // Gives up after 500 rounds of 10 ms, about five seconds, and the caller then answers anyway.
    // A terminal whose settings cannot be read ends the wait at once.
    for (int tries = 0; tries < 500; ++tries) {
        termios settings{};
        if (::tcgetattr(masterFd, &settings) != 0 || (settings.c_lflag & ECHO) == 0) {
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// Reads until both streams have ended or the time is up, then reaps the child. For a terminal,
// errFd is -1 and outFd serves both for reading and for typing the password. The end of output is
// what ends the loop, not the exit of the child, so a grandchild that keeps a stream open can hold
// it until the deadline.
UserRun collect(pid_t pid, int outFd, int errFd, std::chrono::seconds timeout,
                const std::string& password) {
    UserRun run;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::vector<pollfd> fds;
    fds.push_back({outFd, POLLIN, 0});
    if (errFd >= 0) {
        fds.push_back({errFd, POLLIN, 0});
    }
    std::size_t answered = 0; // where the text since the last answer starts
    std::size_t open = fds.size();
    while (open > 0 && std::chrono::steady_clock::now() < deadline) {
        // The 200 ms limit brings the loop back to the deadline check even when the program prints
        // nothing.
        if (::poll(fds.data(), fds.size(), 200) < 0 && errno != EINTR) {
            break;
        }
        for (std::size_t i = 0; i < fds.size(); ++i) {
            if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
                continue;
            }
            char chunk[4096];
            const ssize_t n = ::read(fds[i].fd, chunk, sizeof chunk);
            if (n <= 0) {
                // poll ignores negative descriptors, so an ended stream keeps its place in the
                // list. Index 0 therefore stays standard output, which the choice of target string
                // below depends on.
                fds[i].fd = -1; // a terminal ends with EIO once the program is gone
                --open;
                continue;
            }
            (i == 0 ? run.out : run.err).append(chunk, static_cast<std::size_t>(n));
        }
        // The search covers the collected text, not just the last chunk, so a prompt that arrives
        // as "Pass" and "word:" is still found. Starting at the last answer keeps one prompt from
        // being answered twice.
        if (!password.empty() && run.out.find("Password:", answered) != std::string::npos) {
            answered = run.out.size();
            ++run.passwordQuestions;
            // The agent prints its question before it turns echo off, which flushes what was
            // typed: answer once the terminal no longer echoes, as a person would.
            waitForEchoOff(outFd);
            const std::string line = password + "\n";
            [[maybe_unused]] const ssize_t n = ::write(outFd, line.data(), line.size());
        }
    }
    int status = 0;
    // Zero means the child is still running. With streams still open it is killed first; with both
    // closed it is about to finish, and the blocking wait lets it do so.
    if (::waitpid(pid, &status, WNOHANG) == 0) {
        if (open > 0) {
            ::kill(pid, SIGKILL); // out of time
        }
        ::waitpid(pid, &status, 0);
    }
    // A program killed at the deadline reports 128 + 9 = 137, while one that had already exited
    // keeps its own code even if its streams were still open.
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return run;
}

// The folders of fixtures whose test process was killed (their services ended with it).
void removeLeftoversOfDeadRuns() {
    // Matches the folder names made in start(): quilvorn-test-4711-services-Ab12Cd yields process
    // 4711. Signal 0 delivers nothing and merely asks whether the process exists. Only ESRCH
    // counts as dead, so the folder of a live run stays.
    static const std::regex kOurs("quilvorn-test-([0-9]+)-services-.*");
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/tmp", ec)) {
        std::smatch match;
        const std::string name = entry.path().filename().string();
        if (std::regex_match(name, match, kOurs) &&
            ::kill(static_cast<pid_t>(std::stol(match[1].str())), 0) != 0 && errno == ESRCH) {
            fs::remove_all(entry.path(), ec);
        }
    }
}

} // namespace

// Looks for root rights and the needed programs before it creates anything, so a machine without
// the packages is turned down with no account or folder made.
std::unique_ptr<SystemServices> SystemServices::start(std::string* whyNot) {
    const auto no = [&](std::string why) -> std::unique_ptr<SystemServices> {
        *whyNot = std::move(why);
        return nullptr;
    };
    if (::geteuid() != 0) {
        return no("the system services for these tests are started as root");
    }
    const std::string busDaemon = firstExisting({"/usr/bin/dbus-daemon", "/bin/dbus-daemon"});
    const std::string udevd =
        firstExisting({"/lib/systemd/systemd-udevd", "/usr/lib/systemd/systemd-udevd"});
    const std::string polkitd = firstExisting(
        {"/usr/lib/polkit-1/polkitd", "/usr/libexec/polkitd", "/usr/libexec/polkit-1/polkitd"});
    const std::string udisksd =
        firstExisting({"/usr/libexec/udisks2/udisksd", "/usr/lib/udisks2/udisksd"});
    const std::string busConfig =
        firstExisting({"/usr/share/dbus-1/system.conf", "/etc/dbus-1/system.conf"}, R_OK);
    // setpriv, unshare and pkttyagent are looked for here although they are used later, so that a
    // missing one shows up as a reason not to start instead of as a failed test.
    for (const auto& [found, what] :
         {std::pair{busDaemon, "dbus-daemon (package dbus-daemon)"},
          std::pair{udevd, "systemd-udevd (package udev)"},
          std::pair{polkitd, "polkitd (package polkitd)"},
          std::pair{udisksd, "udisksd (package udisks2)"},
          std::pair{firstExisting({"/usr/bin/pkttyagent"}), "pkttyagent (package polkitd)"},
          std::pair{firstExisting({"/usr/bin/setpriv", "/bin/setpriv"}), "setpriv (util-linux)"},
          std::pair{firstExisting({"/usr/bin/unshare", "/bin/unshare"}), "unshare (util-linux)"}}) {
        if (found.empty()) {
            return no(std::string(what) + " is not installed (tools/install-deps.sh installs it)");
        }
    }
    if (busConfig.empty()) {
        return no("the system bus configuration (package dbus-system-bus-common) is missing");
    }

    // The constructor is private, so make_unique cannot reach it. From here on an early return
    // destroys this object, and its destructor stops the services started so far.
    std::unique_ptr<SystemServices> services(new SystemServices);
    SystemServices& s = *services;
    // Taken before the account, udev or udisks2 is touched, since these are shared by the whole
    // machine. The destructor gives the turn back as its last step.
    s.m_turn = ServicesTurn::take(whyNot);
    if (!s.m_turn) {
        return nullptr;
    }
    removeLeftoversOfDeadRuns();
    std::string work = "/tmp/quilvorn-test-" + std::to_string(::getpid()) + "-services-XXXXXX";
    // mkdtemp writes the final name over the X characters in place and creates the folder with
    // mode 0700. It is opened up below, because the test user has to pass through it to its home
    // and to the bus socket.
    if (::mkdtemp(work.data()) == nullptr) {
        return no(std::string("mkdtemp: ") + std::strerror(errno));
    }
    s.m_work = work;
    ::chmod(work.c_str(), 0755);
    for (const char* dir : {"run-dbus", "rules", "home", "runtime"}) {
        fs::create_directories(s.m_work / dir);
        ::chmod((s.m_work / dir).c_str(), 0755);
    }

    // The test user.
    if (::getpwnam(kUser) == nullptr) {
        // The account needs no login shell: programs are started directly under its ids.
        if (runToEnd({firstExisting({"/usr/sbin/useradd", "/sbin/useradd"}), "--system",
                      "--no-create-home", "--home-dir", (s.m_work / "home").string(), "--shell",
                      "/usr/sbin/nologin", "--comment", "Quilvorn test user", kUser},
                     s.m_work / "user.log") != 0) {
            return no("useradd failed: " + lastLines(s.m_work / "user.log"));
        }
    }
    // Set for an account that was already there too, so the destructor also deletes one left
    // behind by a run that was killed.
    s.m_createdUser = true;
    s.m_user = kUser;
    const passwd* user = ::getpwnam(kUser);
    if (user == nullptr) {
        return no("the test user cannot be looked up");
    }
    s.m_uid = user->pw_uid;
    s.m_gid = user->pw_gid;
    // The runtime folder becomes the user's XDG_RUNTIME_DIR, which has to belong to the user and
    // be closed to others, hence the owner here and mode 0700 below.
    for (const char* dir : {"home", "runtime"}) {
        [[maybe_unused]] const int rc = ::chown((s.m_work / dir).c_str(), s.m_uid, s.m_gid);
    }
    ::chmod((s.m_work / "runtime").c_str(), 0700);
    // Set anew at each start, so an account that outlived an earlier run gets a password this
    // object knows.
    s.m_password = randomPassword();
    {
        const fs::path input = s.m_work / "password";
        // The temporary stream closes at the end of this statement, so the line is fully written
        // before chpasswd reads it. The path reaches the shell as $0 and is not parsed as shell
        // text.
        std::ofstream(input) << s.m_user << ':' << s.m_password << '\n';
        if (runToEnd({"/bin/sh", "-c", "exec chpasswd < \"$0\"", input.string()},
                     s.m_work / "user.log") != 0) {
            return no("chpasswd failed: " + lastLines(s.m_work / "user.log"));
        }
        fs::remove(input);
    }

    // The system bus: the machine's configuration with a socket of our own.
    {
        std::string config = readFile(busConfig);
        // The new address must be the one busAddress() returns, because the services and the test
        // user's programs connect through that.
        config = std::regex_replace(
            config, std::regex("<listen>[^<]*</listen>"),
            "<listen>unix:path=" + (s.m_work / "run-dbus" / "system_bus_socket").string() +
                "</listen>");
        config = std::regex_replace(config, std::regex("<pidfile>[^<]*</pidfile>"), "");
        // Kept as root, the bus dies with the test process even when that is killed (a changed
        // user drops the parent-death signal), and polkitd and udisksd end with their bus.
        config = std::regex_replace(config, std::regex("<user>[^<]*</user>"), "");
        // Without the standard service folders the bus does not start the machine's own copies
        // from there, so the names can go to the processes spawned here.
        config = std::regex_replace(config, std::regex("<standard_system_servicedirs */>"), "");
        // A relative include is looked up beside the file that names it, and this copy lives in
        // the work folder. For /usr/share/dbus-1/system.conf the entry becomes
        // /usr/share/dbus-1/system.d, so the services' own bus policies still apply.
        config = std::regex_replace(config, std::regex("<includedir>system.d</includedir>"),
                                    "<includedir>" + fs::path(busConfig).parent_path().string() +
                                        "/system.d</includedir>");
        std::ofstream(s.m_work / "bus.conf") << config;
    }
    s.m_bus = spawn(
        {busDaemon, "--config-file=" + (s.m_work / "bus.conf").string(), "--nofork", "--nopidfile"},
        baseEnvironment(""), s.m_work / "dbus.log");
    // The bus owns this name itself, so the test succeeds as soon as it accepts connections.
    if (!waitUntil([&] { return nameOwned(s.busAddress(), "org.freedesktop.DBus"); }, 10s)) {
        return no("dbus-daemon did not start: " + lastLines(s.m_work / "dbus.log"));
    }

    // udev: udisks2 learns of block devices from it.
    s.m_udev = UdevDaemon::start(s.m_work / "udevd.log", whyNot);
    if (!s.m_udev) {
        return nullptr;
    }

    if (!s.startPolkit(whyNot)) {
        return nullptr;
    }

    // Started last, as it needs the bus for its name, udev for its devices and polkitd for its
    // decisions. Owning the name shows that it is on the bus, not that it knows a particular
    // device; announce() waits for that.
    s.m_udisks = spawn({udisksd}, baseEnvironment(s.busAddress()), s.m_work / "udisksd.log");
    if (!waitUntil([&] { return nameOwned(s.busAddress(), "org.freedesktop.UDisks2"); }, 20s)) {
        return no("udisksd did not start: " + lastLines(s.m_work / "udisksd.log"));
    }
    return services;
}

SystemServices::~SystemServices() {
    // The services go before the bus they are connected to. A start that failed halfway leaves the
    // remaining process ids at -1, which stopProcess() skips.
    stopProcess(m_udisks);
    stopProcess(m_polkit);
    m_udev.reset();
    stopProcess(m_bus);
    // udisks2 makes the user's media folder for its mounts.
    ::rmdir(("/media/" + m_user).c_str());
    if (m_createdUser) {
        runToEnd({firstExisting({"/usr/sbin/userdel", "/sbin/userdel"}), m_user},
                 m_work / "user.log");
    }
    if (!m_work.empty()) {
        std::error_code ec;
        fs::remove_all(m_work, ec);
    }
    m_turn.reset();
}

std::string SystemServices::busAddress() const {
    return "unix:path=" + (m_work / "run-dbus" / "system_bus_socket").string();
}

std::string SystemServices::log(const std::string& service) const {
    return lastLines(m_work / (service + ".log"));
}

// Asks with SIGTERM, allows five seconds, then kills and reaps. The guard matters because kill()
// with -1 would signal every process it may reach. Setting the id back to -1 lets the destructor
// run after stopUDisks() without stopping the same process twice.
void SystemServices::stopProcess(pid_t& pid) const {
    if (pid <= 0) {
        return;
    }
    ::kill(pid, SIGTERM);
    int status = 0;
    // Anything but zero ends the wait, including the error for a child that has already been
    // reaped.
    if (!waitUntil([&] { return ::waitpid(pid, &status, WNOHANG) != 0; }, 5s)) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
    }
    pid = -1;
}

bool SystemServices::startPolkit(std::string* whyNot) {
    // polkitd reads its rules from /etc/polkit-1/rules.d: in a mount namespace of its own, the
    // test's rules folder is that folder, and the machine's rules stay as they are. It starts
    // once, before a test mounts anything: the namespace keeps a copy of every mount there is
    // when it is made (this machine's mounts are private), and a card's file system mounted
    // there could never be unmounted for a format or a test.
    const std::string polkitd = firstExisting(
        {"/usr/lib/polkit-1/polkitd", "/usr/libexec/polkitd", "/usr/libexec/polkit-1/polkitd"});
    // unshare, the shell and polkitd replace one another by exec, so the id returned by spawn()
    // ends up as polkitd's own and stopProcess() reaches it. In the script, $0 is the rules folder
    // and $1 the daemon.
    m_polkit = spawn({firstExisting({"/usr/bin/unshare", "/bin/unshare"}), "--mount",
                      "--propagation", "private", "/bin/sh", "-c",
                      "mount --bind \"$0\" /etc/polkit-1/rules.d && exec \"$1\"",
                      (m_work / "rules").string(), polkitd},
                     baseEnvironment(busAddress()), m_work / "polkitd.log");
    if (!waitUntil([&] { return nameOwned(busAddress(), "org.freedesktop.PolicyKit1"); }, 10s)) {
        *whyNot = "polkitd did not start: " + lastLines(m_work / "polkitd.log");
        return false;
    }
    return true;
}

namespace {

// The log grows by one such message per load, so comparing two counts shows whether polkitd has
// read its rules in between.
std::size_t rulesLoaded(const fs::path& log) {
    const std::string text = readFile(log);
    std::size_t count = 0;
    for (auto at = text.find("Finished loading"); at != std::string::npos;
         at = text.find("Finished loading", at + 1)) {
        ++count;
    }
    return count;
}

} // namespace

bool SystemServices::setRule(PolkitRule rule, std::string* whyNot) {
    // A repeated rule would leave the folder unchanged and polkitd would log no load to wait for.
    // The initial value None matches the empty folder made by start().
    if (rule == m_rule) {
        return true;
    }
    m_rule = rule;
    // polkitd reloads its rules when the folder changes.
    const std::size_t loaded = rulesLoaded(m_work / "polkitd.log");
    const fs::path file = m_work / "rules" / "50-quilvorn-card-testers.rules";
    std::error_code ec;
    fs::remove(file, ec);
    if (rule != PolkitRule::None) {
        // Written outside the watched folder, but in the same work folder and so on the same file
        // system, which is what lets the rename below put it in place in one step.
        const fs::path draft = m_work / "rule.draft";
        std::ofstream out(draft);
        // The script answers for the listed actions and the test user alone. For everything else
        // the function returns nothing, and polkit goes on to its other rules and defaults.
        out << "polkit.addRule(function(action, subject) {\n    var actions = [";
        for (const char* action : kActions) {
            out << "\n        \"" << action << "\",";
        }
        out << "\n    ];\n    if (actions.indexOf(action.id) >= 0 && subject.user == \"" << m_user
            << "\") {\n";
        // polkit.spawn waits for the program to end, so the sleep holds back the answer, which is
        // then the same YES as under Allow.
        if (rule == PolkitRule::AllowLate) {
            out << "        polkit.spawn([\"/bin/sleep\", \"" << kLateAnswerSeconds << "\"]);\n";
        }
        out << "        return polkit.Result."
            << (rule == PolkitRule::AskOwnPassword ? "AUTH_SELF_KEEP" : "YES") << ";\n    }\n});\n";
        out.close();
        ::chmod(draft.c_str(), 0644);
        fs::rename(draft, file); // whole at once
    }
    // With three loads counted before the change, this waits for a fourth.
    if (!waitUntil([&] { return rulesLoaded(m_work / "polkitd.log") > loaded; }, 10s)) {
        *whyNot = "polkitd did not load the new rule: " + lastLines(m_work / "polkitd.log");
        return false;
    }
    return true;
}

bool SystemServices::announce(const std::string& devicePath, std::string* whyNot) {
    std::error_code ec;
    // Resolves links first, since udev and udisks2 are asked by the kernel's name: a link to
    // /dev/loop3 becomes loop3, and the object asked for ends in block_devices/loop3.
    const fs::path node = fs::canonical(devicePath, ec);
    struct stat st {};
    if (ec || ::stat(node.c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) {
        *whyNot = devicePath + " is no block device";
        return false;
    }
    const std::string name = node.filename().string();
    if (!m_udev->trigger(name)) {
        *whyNot = "udevadm settle timed out";
        return false;
    }
    const auto known = [&] {
        return lookAtBus(busAddress(), [&](const QDBusConnection& bus) {
            auto message = QDBusMessage::createMethodCall(
                QStringLiteral("org.freedesktop.UDisks2"),
                QStringLiteral("/org/freedesktop/UDisks2/block_devices/") +
                    QString::fromStdString(name),
                QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
            message.setArguments(
                {QStringLiteral("org.freedesktop.UDisks2.Block"), QStringLiteral("DeviceNumber")});
            // An error reply, as for an object that does not exist yet, counts as not known, and
            // the outer wait asks again. The 2000 ms limit keeps one slow call from using up the
            // 20 seconds.
            const auto reply = bus.call(message, QDBus::Block, 2000);
            return reply.type() == QDBusMessage::ReplyMessage &&
                   reply.arguments().value(0).value<QDBusVariant>().variant().toULongLong() ==
                       static_cast<qulonglong>(st.st_rdev);
        });
    };
    if (!waitUntil(known, 20s)) {
        *whyNot =
            "udisks2 did not learn of " + devicePath + ": " + lastLines(m_work / "udisksd.log");
        return false;
    }
    return true;
}

bool SystemServices::stopUDisks() {
    stopProcess(m_udisks);
    // The bus drops the name when it notices the closed connection, which may be a moment after
    // the process has ended.
    return waitUntil([&] { return !nameOwned(busAddress(), "org.freedesktop.UDisks2"); }, 5s);
}

std::vector<std::string>
SystemServices::userEnvironment(const std::vector<std::string>& extra) const {
    // Built from nothing instead of copied, so settings of the root process cannot steer the
    // user's program; the few variables named below are the exception.
    std::vector<std::string> env = {
        "PATH=/usr/local/bin:/usr/bin:/bin",
        "LANG=C.UTF-8",
        "HOME=" + userFolder().string(),
        "USER=" + m_user,
        "LOGNAME=" + m_user,
        "XDG_CONFIG_HOME=" + (userFolder() / ".config").string(),
        "XDG_RUNTIME_DIR=" + (m_work / "runtime").string(),
        "DBUS_SYSTEM_BUS_ADDRESS=" + busAddress(),
    };
    for (const char* passed : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TERM"}) {
        if (const char* value = std::getenv(passed)) {
            env.push_back(std::string(passed) + "=" + value);
        }
    }
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
}

namespace {

// setpriv changes the ids and then executes the program in the same process, so the caller's child
// id stays valid. Clearing the groups drops root's supplementary ones, and "--" keeps the
// program's own options from being read as setpriv's.
std::vector<std::string> asUser(uid_t uid, gid_t gid, const std::vector<std::string>& argv) {
    std::vector<std::string> all = {firstExisting({"/usr/bin/setpriv", "/bin/setpriv"}),
                                    "--reuid=" + std::to_string(uid),
                                    "--regid=" + std::to_string(gid), "--clear-groups", "--"};
    all.insert(all.end(), argv.begin(), argv.end());
    return all;
}

} // namespace

UserRun SystemServices::runAsUser(const std::vector<std::string>& argv,
                                  const std::vector<std::string>& environment,
                                  std::chrono::seconds timeout) const {
    int out[2], err[2];
    // The pipe ends close on exec, while the copies dup2 makes in the child stay open. The program
    // thus holds the write ends only as its standard output and error, and their closing marks the
    // end of output.
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
        return {};
    }
    auto args = asUser(m_uid, m_gid, argv);
    auto env = userEnvironment(environment);
    auto cargs = cArgs(args);
    auto cenv = cArgs(env);
    const pid_t pid = ::fork();
    // An exit code of 127 tells the caller that the execve itself failed.
    if (pid == 0) {
        ::dup2(out[1], STDOUT_FILENO);
        ::dup2(err[1], STDERR_FILENO);
        // Reading input gives an immediate end of file, so a program that asks something does not
        // hang here.
        const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        ::dup2(null, STDIN_FILENO);
        ::chdir(userFolder().c_str());
        ::execve(cargs[0], cargs.data(), cenv.data());
        ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    // The parent's write ends are closed before this call; if they stayed open, the reads would
    // never see an end of file.
    UserRun run = collect(pid, out[0], err[0], timeout, {});
    ::close(out[0]);
    ::close(err[0]);
    return run;
}

UserRun SystemServices::runAsUserAtTerminal(const std::vector<std::string>& argv,
                                            std::chrono::seconds timeout) const {
    // polkit's setuid helper reports to the standard system bus only: in a mount namespace of
    // the run's own, the private bus's folder is /run/dbus.
    std::vector<std::string> args = {
        firstExisting({"/usr/bin/unshare", "/bin/unshare"}),
        "--mount",
        "--propagation",
        "private",
        "/bin/sh",
        "-c",
        "dir=$1; shift; mkdir -p /run/dbus && mount --bind \"$dir\" /run/dbus && exec \"$@\"",
        "sh",
        (m_work / "run-dbus").string()};
    // The user change comes last in the chain, because making a mount namespace and binding a
    // folder need root. In the script $1 is the bus folder, and after the shift "$@" is exactly
    // this part.
    for (auto& arg : asUser(m_uid, m_gid, argv)) {
        args.push_back(arg);
    }
    auto env = userEnvironment({"TERM=dumb"});
    auto cargs = cArgs(args);
    auto cenv = cArgs(env);
    int master = -1;
    // The child gets the other side as its input, output, error and controlling terminal. Both
    // kinds of output therefore arrive on the master, and err stays empty in the result.
    const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
    if (pid < 0) {
        return {};
    }
    if (pid == 0) {
        ::chdir(userFolder().c_str());
        ::execve(cargs[0], cargs.data(), cenv.data());
        ::_exit(127);
    }
    UserRun run = collect(pid, master, -1, timeout, m_password);
    ::close(master);
    return run;
}

} // namespace quilvorn::testing
