// The card's identity in the results of the commands that run on a card: a fake card in an SD
// host, its media a loop device.

#include "cli_runner.h"
#include "support/known_cards.h"
#include "support/simulated_media.h"
#include "support/sysfs_tree.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace quilvorn::testing {
namespace {

using namespace known_cards;

// 8388608 bytes, the figure that the expected hint text below spells out; change both together.
constexpr std::uint64_t kMediumBytes = 8u << 20;

// A skip in SetUp keeps the test body from running, so the tests need no check of their own.
class CardIdentityCli : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string why = deviceFixturesUnavailableReason();
        if (!why.empty()) {
            GTEST_SKIP() << why;
        }
    }
};

TEST_F(CardIdentityCli, AFakeCardsClaimsBesideItsRealMedia) {
    std::string why;
    auto medium = LoopDevice::create(kMediumBytes, &why, "/dev/shm");
    QUILVORN_SKIP_UNLESS(medium, why);
    FakeBlockDevice slot;
    slot.name = "mmcblk0";
    slot.transport = "mmc";
    // The slot reports the medium's true size, 16384 sectors of 512 bytes, while the registers
    // written below claim far more.
    slot.sizeSectors = kMediumBytes / 512;
    slot.model = "SD128";
    slot.devNodeTarget = medium->devicePath();
    SysfsTree tree({slot});
    WriteRegisters(tree, "mmcblk0", kFake128);
    const auto roots = tree.roots();
    const std::string node = (roots.dev / "mmcblk0").string();
    const std::vector<std::string> machine = {"--sys-root",       roots.sys.string(), "--dev-root",
                                              roots.dev.string(), "--cycle-pause-ms", "0"};
    // The tree's options have to stand before the command name, so they are put at the front; args
    // is a copy and the caller's list is unchanged.
    auto with = [&](std::vector<std::string> args) {
        args.insert(args.begin(), machine.begin(), machine.end());
        return args;
    };

    // The node is the loop's, so the card is found by its device number.
    const auto info = runCli(with({"info", node, "--json"}));
    ASSERT_EQ(info.exitCode, 0) << info.err;
    const auto card = nlohmann::json::parse(info.out);
    EXPECT_EQ(card["sizeBytes"], kMediumBytes);
    EXPECT_EQ(card["registers"]["csd"]["capacityBytes"], 127506841600ull);
    // The claim of 127506841600 bytes is set against the drive's 8388608, so the two cannot match.
    EXPECT_EQ(card["registers"]["csd"]["matchesDrive"], false);
    EXPECT_EQ(card["hints"][2],
              "The card's CSD register claims 127506841600 bytes; the drive has 8388608 bytes.");

    // The run's first event says which card it was.
    const auto run = runCli(with({"qtest", node, "--yes", "--quick", "--json"}));
    // The mismatch is only a hint: a quick test of sound media still exits with 0.
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const auto started = nlohmann::json::parse(lines(run.out).at(0));
    EXPECT_EQ(started["event"], "started");
    // The whole object is compared, so the run must describe the card exactly as info did.
    EXPECT_EQ(started["card"], card);
}

TEST_F(CardIdentityCli, SpeedResultNamesTheDrive) {
    std::string why;
    auto medium = LoopDevice::create(kMediumBytes, &why, "/dev/shm");
    QUILVORN_SKIP_UNLESS(medium, why);
    const auto run = runCli({"speed", medium->devicePath(), "--direct", "--json"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const auto json = nlohmann::json::parse(run.out);
    EXPECT_EQ(json["card"]["devicePath"], medium->devicePath());
    EXPECT_EQ(json["card"]["sizeBytes"], kMediumBytes);
    // Run without the fixture tree, so the loop device appears as itself.
    EXPECT_EQ(json["card"]["transport"], "virtual");
}

} // namespace
} // namespace quilvorn::testing
