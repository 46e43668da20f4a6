// The window as a desktop user starts it: under a virtual X server, as the unprivileged test
// user, with udisks2 and polkit (which allows the user) as the way to the card.

#include "support/simulated_media.h"
#include "support/sysfs_tree.h"
#include "support/system_services.h"

#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <iterator>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace quilvorn::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

bool has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// Xvfb on a display it picks itself; stopped with the object.
class VirtualDisplay {
public:
    explicit VirtualDisplay(const fs::path& folder) {
        const fs::path number = folder / "display";
        const pid_t pid = ::fork();
        if (pid == 0) {
            const int out = ::open(number.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            const int log = ::open((folder / "xvfb.log").c_str(), O_WRONLY | O_CREAT, 0644);
            ::dup2(out, 3);
            ::dup2(log, STDOUT_FILENO);
            ::dup2(log, STDERR_FILENO);
            ::execl("/usr/bin/Xvfb", "Xvfb", "-displayfd", "3", "-screen", "0", "1600x1200x24",
                    "-nolisten", "tcp", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        m_pid = pid;
        for (int i = 0; i < 100 && m_display.empty(); ++i) {
            std::this_thread::sleep_for(100ms);
            std::ifstream in(number);
            std::string n;
            if (std::getline(in, n) && !n.empty()) {
                m_display = ":" + n;
            }
        }
    }
    ~VirtualDisplay() {
        if (m_pid > 0) {
            ::kill(m_pid, SIGTERM);
            ::waitpid(m_pid, nullptr, 0);
        }
    }
    const std::string& display() const { return m_display; }

private:
    pid_t m_pid = -1;
    std::string m_display;
};

// Fills the device with a byte no test pass ends on, so that a run that wrote shows.
void FillDevice(const std::string& path, std::uint64_t bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::in);
    const std::string chunk(1u << 20, '\xa5');
    for (std::uint64_t done = 0; done < bytes; done += chunk.size()) {
        out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    }
}

// A digest of the whole device: what a run wrote changes it.
std::size_t DeviceDigest(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return std::hash<std::string>{}(bytes);
}

// The number after "name: " on its line of text, or -1.
long long Figure(const std::string& text, const std::string& name) {
    const auto at = text.find(name + ": ");
    return at == std::string::npos ? -1 : std::atoll(text.c_str() + at + name.size() + 2);
}

// The services, a loop device that stands in for a card in a USB reader, a drive tree the test
// user may read, and a virtual display.
class DesktopUserWindow : public ::testing::Test {
protected:
    void start(PolkitRule rule) {
        std::string why = deviceFixturesUnavailableReason();
        if (!why.empty()) {
            GTEST_SKIP() << why;
        }
        if (::access("/usr/bin/Xvfb", X_OK) != 0) {
            GTEST_SKIP() << "Xvfb is not installed (tools/install-deps.sh installs it)";
        }
        services = SystemServices::start(&why);
        if (!services) {
            GTEST_SKIP() << why;
        }
        loop = LoopDevice::create(64ull << 20, &why);
        QUILVORN_SKIP_UNLESS(loop, why);
        ASSERT_TRUE(services->announce(loop->devicePath(), &why)) << why;
        ASSERT_TRUE(services->setRule(rule, &why)) << why;
        tree = std::make_unique<SysfsTree>(std::vector<FakeBlockDevice>{{"sdb",
                                                                         "usb",
                                                                         true,
                                                                         (64ull << 20) / 512,
                                                                         "Generic",
                                                                         "SD/MMC Reader",
                                                                         {},
                                                                         loop->devicePath()}});
        for (const auto& entry : fs::recursive_directory_iterator(tree->root())) {
            if (entry.is_directory() && !entry.is_symlink()) {
                ::chmod(entry.path().c_str(), 0755);
            }
        }
        ::chmod(tree->root().c_str(), 0755);
        display = std::make_unique<VirtualDisplay>(services->userFolder().parent_path());
        ASSERT_FALSE(display->display().empty()) << "Xvfb did not start";
    }
    // Runs a window program as the test user on the virtual display, with the tree's roots.
    UserRun runWindow(const char* program, std::vector<std::string> more = {}) const {
        std::vector<std::string> argv{program, tree->roots().sys.string(),
                                      tree->roots().dev.string()};
        argv.insert(argv.end(), more.begin(), more.end());
        return services->runAsUser(argv, {"DISPLAY=" + display->display(), "QT_QPA_PLATFORM=xcb"});
    }

    std::unique_ptr<SystemServices> services;
    std::optional<LoopDevice> loop;
    std::unique_ptr<SysfsTree> tree;
    std::unique_ptr<VirtualDisplay> display;
};

TEST_F(DesktopUserWindow, ListsTheCardAndRunsAQuickTestOnIt) {
    start(PolkitRule::Allow);
    if (IsSkipped() || HasFatalFailure()) {
        return;
    }
    const fs::path picture = services->userFolder() / "quick-test.png";
    const UserRun run = runWindow(QUILVORN_WINDOW_QUICK_TEST_PATH, {picture.string()});

    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
    EXPECT_TRUE(has(run.out, "drive: Generic SD/MMC Reader 64.0 MB (sdb)")) << run.out;
    EXPECT_TRUE(has(run.out, "info: Test finished.")) << run.out;
    // Without a PATTERNS.TXT the log says so; nothing else may be an error.
    EXPECT_EQ(run.out.find("error: ", run.out.find("error: Test patterns loaded failed.") + 1),
              std::string::npos)
        << run.out;
    ASSERT_TRUE(fs::exists(picture));
    std::error_code ec;
    fs::copy_file(picture, fs::path(QUILVORN_TEST_OUTPUT_DIR) / "desktop-user-quick-test.png",
                  fs::copy_options::overwrite_existing, ec);
}

// While polkit takes its time (a password dialog open), the window keeps turning: what waits
// for the answer runs off its thread, and the answer still arrives and is shown. Closed while an
// answer is due, the program ends without a fault. A Q-Test's, a speed test's and a Promise
// check's start wait for the answers off the window thread too, and Stop while they wait ends
// the start with nothing written.
TEST_F(DesktopUserWindow, KeepsTurningWhilePolkitAnswersLate) {
    start(PolkitRule::AllowLate);
    if (IsSkipped() || HasFatalFailure()) {
        return;
    }
    FillDevice(loop->devicePath(), 64ull << 20);
    const std::size_t before = DeviceDigest(loop->devicePath());
    const UserRun run = runWindow(QUILVORN_WINDOW_LATE_ANSWER_TEST_PATH);

    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
    // The answers were late indeed, and the window thread turned all the while: a thread that
    // waited for them would have turned once or twice in all.
    const long long waitedMs = Figure(run.out, "waited");
    EXPECT_GE(waitedMs, kLateAnswerSeconds * 1000) << run.out;
    EXPECT_GE(Figure(run.out, "turns"), waitedMs / 20 / 4) << run.out;
    EXPECT_GE(Figure(run.out, "turns"), 20) << run.out;
    // What the answers told arrived.
    EXPECT_TRUE(has(run.out, "drive text: Disk Size: 64 MB")) << run.out;
    EXPECT_EQ(Figure(run.out, "speed size"), 64) << run.out;
    EXPECT_EQ(Figure(run.out, "inspect size"), 64) << run.out;
    // The start waited for polkit while the window turned, and Stop ended it there.
    EXPECT_TRUE(has(run.out, "starting at stop: yes")) << run.out;
    EXPECT_GE(Figure(run.out, "start turns"), 10) << run.out;
    EXPECT_TRUE(has(run.out, "after stop: running no, starting no")) << run.out;
    // The same for the speed test's start: its look at the card waited, the window turned, and
    // Stop ended the start before anything was written.
    EXPECT_TRUE(has(run.out, "speed starting at stop: yes")) << run.out;
    EXPECT_GE(Figure(run.out, "speed start turns"), 10) << run.out;
    EXPECT_TRUE(has(run.out, "speed after stop: running no, starting no")) << run.out;
    // And for the Promise page's check: its medium checks waited, and Stop ended the start.
    EXPECT_TRUE(has(run.out, "promise starting at stop: yes")) << run.out;
    EXPECT_GE(Figure(run.out, "promise start turns"), 10) << run.out;
    EXPECT_TRUE(has(run.out, "promise after stop: running no, starting no")) << run.out;
    EXPECT_EQ(DeviceDigest(loop->devicePath()), before);
    EXPECT_TRUE(has(run.out, "pending at close: yes")) << run.out;
    EXPECT_TRUE(has(run.out, "closed")) << run.out;
}

} // namespace
} // namespace quilvorn::testing
