// quilvorn-cli list --watch --json with udev's events: loop devices made and removed for real,
// seen as a USB card reader through a fixture sysfs tree, with udevd running (started here
// when the machine runs none).

#include "cli_runner.h"
#include "support/simulated_media.h"
#include "support/sysfs_tree.h"
#include "support/udev_daemon.h"

#include <chrono>
#include <filesystem>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace quilvorn::testing {
namespace {

constexpr std::uint64_t kMediumBytes = 8u << 20;

// The watch as a child whose output is read line by line while it runs.
class WatchProcess {
public:
    explicit WatchProcess(const std::vector<std::string>& args) {
        int out[2], err[2];
        if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
        std::vector<std::string> argv = {QUILVORN_CLI_TEST_PATH};
        argv.insert(argv.end(), args.begin(), args.end());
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
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

private:
    pid_t m_pid = -1;
    int m_out = -1;
    int m_err = -1;
    std::string m_outText;
    std::string m_errText;
};

TEST(ListWatchTest, ArrivalsAndRemovalsOfReadersAndCardsAsUdevTellsThem) {
    const std::string unavailable = deviceFixturesUnavailableReason();
    if (!unavailable.empty()) {
        GTEST_SKIP() << unavailable;
    }
    std::string why;
    auto turn = ServicesTurn::take(&why);
    ASSERT_TRUE(turn) << why;
    SysfsTree tree({});
    auto udev = UdevDaemon::start(tree.root() / "udevd.log", &why);
    QUILVORN_SKIP_UNLESS(udev, why);

    const auto roots = tree.roots();
    WatchProcess watch({"--sys-root", roots.sys.string(), "--dev-root", roots.dev.string(), "list",
                        "--watch", "--json"});
    ASSERT_EQ(watch.line(std::chrono::seconds(10), true), "Watching the drives; Ctrl-C ends.");
    using std::chrono::seconds;
    const auto next = [&] {
        const auto text = watch.line(seconds(10));
        return text.empty() ? nlohmann::json() : nlohmann::json::parse(text);
    };

    // A reader that arrives with a card in it: the loop is the card's media.
    auto medium = LoopDevice::create(kMediumBytes, &why, "/dev/shm");
    QUILVORN_SKIP_UNLESS(medium, why);
    const std::string loopName = std::filesystem::path(medium->devicePath()).filename();
    FakeBlockDevice reader;
    reader.name = "sdx";
    reader.transport = "usb";
    reader.removable = true;
    reader.sizeSectors = kMediumBytes / 512;
    reader.vendor = "Generic";
    reader.model = "SD Reader";
    reader.devNodeTarget = medium->devicePath();
    tree.add(reader);
    ASSERT_TRUE(udev->trigger(loopName));
    auto event = next();
    ASSERT_FALSE(event.is_null()) << "no line for the reader that arrived; "
                                  << watch.line(std::chrono::seconds(1), true) << " exit "
                                  << watch.stop(SIGTERM);
    EXPECT_EQ(event["event"], "arrived");
    EXPECT_EQ(event["media"], false);
    EXPECT_EQ(event["name"], "sdx");
    EXPECT_EQ(event["sizeBytes"], kMediumBytes);
    EXPECT_EQ(event["card"]["registersNote"],
              "the reader does not pass the card's registers through");

    // The card goes, the reader stays: its disk shows no medium.
    tree.setAttribute("sdx", "size", "0");
    ASSERT_TRUE(udev->trigger(loopName));
    event = next();
    EXPECT_EQ(event["event"], "removed");
    EXPECT_EQ(event["media"], true);
    EXPECT_EQ(event["sizeBytes"], kMediumBytes) << "the removal names the card that went";

    // A card goes in: an arrival of media.
    tree.setAttribute("sdx", "size", std::to_string(kMediumBytes / 512));
    ASSERT_TRUE(udev->trigger(loopName));
    event = next();
    EXPECT_EQ(event["event"], "arrived");
    EXPECT_EQ(event["media"], true);
    EXPECT_EQ(event["card"]["sizeBytes"], kMediumBytes);

    // The reader is pulled out: the loop goes away, and udev tells of it by itself.
    tree.remove("sdx");
    medium.reset();
    event = next();
    EXPECT_EQ(event["event"], "removed");
    EXPECT_EQ(event["media"], false);
    EXPECT_EQ(event["name"], "sdx");
    EXPECT_EQ(event["card"]["name"], "sdx");

    EXPECT_EQ(watch.stop(SIGTERM), 128 + SIGTERM);
}

TEST(ListWatchTest, CtrlCEndsTheWatchWith130) {
    SysfsTree tree({});
    const auto roots = tree.roots();
    WatchProcess watch(
        {"--sys-root", roots.sys.string(), "--dev-root", roots.dev.string(), "list", "--watch"});
    ASSERT_EQ(watch.line(std::chrono::seconds(10), true), "Watching the drives; Ctrl-C ends.");
    EXPECT_EQ(watch.stop(SIGINT), 130);
    EXPECT_EQ(watch.line(std::chrono::milliseconds(100)), "");
}

} // namespace
} // namespace quilvorn::testing
