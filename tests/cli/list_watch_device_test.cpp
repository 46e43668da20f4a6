// quilvorn-cli list --watch --json with udev's events: loop devices made and removed for real,
// seen as a USB card reader through a fixture sysfs tree, with udevd running (started here
// when the machine runs none).

#include "cli_runner.h"
#include "support/simulated_media.h"
#include "support/sysfs_tree.h"
#include "support/udev_daemon.h"
#include "watch_process.h"

#include <chrono>
#include <filesystem>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace quilvorn::testing {
namespace {

constexpr std::uint64_t kMediumBytes = 8u << 20;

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
