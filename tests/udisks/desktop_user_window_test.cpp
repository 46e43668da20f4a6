// The window as a desktop user starts it: under a virtual X server, as the unprivileged test
// user, with udisks2 and polkit (which allows the user) as the way to the card.

#include "support/simulated_media.h"
#include "support/sysfs_tree.h"
#include "support/system_services.h"

#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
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

TEST(DesktopUserWindow, ListsTheCardAndRunsAQuickTestOnIt) {
    std::string why = deviceFixturesUnavailableReason();
    if (!why.empty()) {
        GTEST_SKIP() << why;
    }
    if (::access("/usr/bin/Xvfb", X_OK) != 0) {
        GTEST_SKIP() << "Xvfb is not installed (tools/install-deps.sh installs it)";
    }
    auto services = SystemServices::start(&why);
    if (!services) {
        GTEST_SKIP() << why;
    }
    auto loop = LoopDevice::create(64ull << 20, &why);
    QUILVORN_SKIP_UNLESS(loop, why);
    ASSERT_TRUE(services->announce(loop->devicePath(), &why)) << why;
    ASSERT_TRUE(services->setRule(PolkitRule::Allow, &why)) << why;

    // The machine's loop device stands in for a card in a USB reader.
    SysfsTree tree({{"sdb",
                     "usb",
                     true,
                     (64ull << 20) / 512,
                     "Generic",
                     "SD/MMC Reader",
                     {},
                     loop->devicePath()}});
    for (const auto& entry : fs::recursive_directory_iterator(tree.root())) {
        if (entry.is_directory() && !entry.is_symlink()) {
            ::chmod(entry.path().c_str(), 0755);
        }
    }
    ::chmod(tree.root().c_str(), 0755);

    VirtualDisplay display(services->userFolder().parent_path());
    ASSERT_FALSE(display.display().empty()) << "Xvfb did not start";
    const fs::path picture = services->userFolder() / "quick-test.png";
    const UserRun run =
        services->runAsUser({QUILVORN_WINDOW_QUICK_TEST_PATH, tree.roots().sys.string(),
                             tree.roots().dev.string(), picture.string()},
                            {"DISPLAY=" + display.display(), "QT_QPA_PLATFORM=xcb"});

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

} // namespace
} // namespace quilvorn::testing
