// quilvorn-cli list, run as a user runs it, over fixture sysfs trees.

#include "cli_runner.h"
#include "support/sysfs_tree.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

namespace quilvorn::cli {
namespace {

using testing::FakeBlockDevice;
using testing::lines;
using testing::runCli;
using testing::SysfsTree;

// Runs the real command line program over fake sysfs and device trees and checks what list prints,
// its exit status and which stream it uses. A test builds a SysfsTree from fake devices, passes
// its two roots ahead of the subcommand, and then reads the table or parses the JSON. The tree has
// to outlive the run, because the program reads it from disk. Of the six devices here four count
// as removable drives: the ATA disk and the virtual loop device are left out, while the mmc card
// is listed although its removable flag is false.
std::vector<FakeBlockDevice> desk() {
    return {
        {"sda", "ata", false, 976773168, "ATA", "Samsung SSD 860", {"sda1"}, {}},
        {"sdb", "usb", true, 15633408, "SanDisk", "Cruzer Blade", {"sdb1"}, {}},
        {"sdc", "usb", true, 58064896, "Generic", "SD Reader", {}, {}},
        {"sdd", "usb", true, 0, "Generic", "SD/MMC Reader", {}, {}},
        {"mmcblk0", "mmc", false, 62333952, "", "SL32G", {"mmcblk0p1"}, {}},
        {"loop0", "virtual", false, 131072, "", "", {}, {}},
    };
}

// These options belong to the program and not to list, so they come first and callers append the
// subcommand after them. The usage test below shows that --sys-root placed after list is an error.
std::vector<std::string> rootArgs(const SysfsTree& tree) {
    return {"--sys-root", tree.roots().sys.string(), "--dev-root", tree.roots().dev.string()};
}

TEST(ListCommandTest, PrintsATableOfTheRemovableDrives) {
    SysfsTree tree(desk());
    auto args = rootArgs(tree);
    args.push_back("list");
    const auto run = runCli(args);
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.err, "");
    const auto dev = tree.roots().dev.string();
    const auto table = lines(run.out);
    // Header, four drives and the closing count make 6 lines. Being fatal, this check also
    // protects the fixed indexes used below.
    ASSERT_EQ(table.size(), 6u) << run.out;
    EXPECT_EQ(table[0].substr(0, 5), "DRIVE");
    // Rows are expected in name order, so mmcblk0 leads although desk() has it fifth. Bytes are
    // sectors times 512: 62333952 * 512 = 31914983424, which divided by 1024^3 shows as 29.7 GB. A
    // reader with 0 sectors keeps its row and says that it has no medium.
    const std::vector<std::tuple<std::string, std::string, std::string>> rows = {
        {"SL32G 29.7 GB (mmcblk0)", "/mmcblk0", "31914983424"},
        {"SanDisk Cruzer Blade 7.5 GB (sdb)", "/sdb", "8004304896"},
        {"Generic SD Reader 27.7 GB (sdc)", "/sdc", "29729226752"},
        {"Generic SD/MMC Reader, no medium (sdd)", "/sdd", "0"},
    };
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const auto& [text, device, bytes] = rows[i];
        // The names hold dots, slashes and parentheses, which are escaped to match literally:
        // (sdb) becomes \(sdb\). Padding between columns may be of any width here, as alignment is
        // checked separately below, but regex_match must cover the whole line, so trailing text
        // fails.
        const std::regex row(std::regex_replace(text, std::regex(R"([.()/])"), R"(\$&)") + " +" +
                             dev + device + " +" + bytes);
        EXPECT_TRUE(std::regex_match(table[i + 1], row)) << table[i + 1];
    }
    // Columns line up: every device path starts where the header's DEVICE does.
    const auto column = table[0].find("DEVICE");
    for (std::size_t i = 1; i <= rows.size(); ++i) {
        EXPECT_EQ(table[i].find(dev), column) << table[i];
    }
    EXPECT_EQ(table[5], "4 removable drive(s) found.");
}

TEST(ListCommandTest, JsonCarriesEveryField) {
    SysfsTree tree(desk());
    auto args = rootArgs(tree);
    args.insert(args.end(), {"list", "--json"});
    const auto run = runCli(args);
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const auto doc = nlohmann::json::parse(run.out);
    ASSERT_EQ(doc.at("count"), 4);
    const auto& drives = doc.at("drives");
    ASSERT_EQ(drives.size(), 4u);
    // Index 2 is sdc, since the JSON keeps the order of the table: mmcblk0, sdb, sdc, sdd.
    EXPECT_EQ(drives[2].at("text"), "Generic SD Reader 27.7 GB (sdc)");
    EXPECT_EQ(drives[2].at("devicePath"), (tree.roots().dev / "sdc").string());
    EXPECT_EQ(drives[2].at("name"), "sdc");
    EXPECT_EQ(drives[2].at("sizeBytes"), 29729226752ull);
    EXPECT_EQ(drives[2].at("iconName"), "media-flash-sd-mmc");
    EXPECT_EQ(drives[2].at("vendor"), "Generic");
    EXPECT_EQ(drives[2].at("model"), "SD Reader");
    EXPECT_EQ(drives[2].at("transport"), "usb");
    // The empty reader is still an entry, with size 0 instead of a missing or null field.
    EXPECT_EQ(drives[3].at("sizeBytes"), 0);
}

TEST(ListCommandTest, PhysicalModeNamesDrivesByPath) {
    SysfsTree tree(desk());
    auto args = rootArgs(tree);
    args.insert(args.end(), {"list", "--physical"});
    const auto run = runCli(args);
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const auto table = lines(run.out);
    ASSERT_EQ(table.size(), 6u) << run.out;
    // Row 2 is sdb. The text up to the first space is the first column, which now holds the device
    // path in place of vendor and model.
    EXPECT_EQ(table[2].substr(0, table[2].find(' ')), (tree.roots().dev / "sdb").string());
    EXPECT_EQ(table[2].find("SanDisk"), std::string::npos);
}

TEST(ListCommandTest, NoDriveIsNoError) {
    // A lone virtual disk gives the scan something to find and reject, so the result is an empty
    // list and not an unreadable tree.
    SysfsTree tree({{"vda", "virtual", false, 2048, "", "", {}, {}}});
    auto args = rootArgs(tree);
    args.push_back("list");
    const auto run = runCli(args);
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.out, "0 removable drive(s) found.\n");

    // The same arguments are reused, so this run is list --json over the same tree. Comparing
    // parsed values keeps spacing and key order out of the test.
    args.push_back("--json");
    const auto json = runCli(args);
    EXPECT_EQ(json.exitCode, 0);
    EXPECT_EQ(nlohmann::json::parse(json.out), nlohmann::json::parse(R"({"count":0,"drives":[]})"));
}

TEST(ListCommandTest, ThisMachineIsListed) {
    // No roots are given, so this reads the real system. How many drives it has is unknown, which
    // leaves the form of the last line as the thing to check.
    const auto run = runCli({"list"});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    const auto table = lines(run.out);
    ASSERT_FALSE(table.empty());
    EXPECT_TRUE(std::regex_match(table.back(), std::regex(R"(\d+ removable drive\(s\) found\.)")))
        << run.out;
}

TEST(ListCommandTest, UsageErrorsExitTwoWithTheUsageOnStderr) {
    struct Case {
        std::vector<std::string> args;
        std::string usage; // the help that must be shown
    };
    // An error after list shows the help of list; one before it, or a missing or unknown
    // subcommand, shows the help of the program.
    const std::vector<Case> cases = {
        {{"list", "--bogus"}, "Usage: quilvorn-cli list"},
        {{"list", "--sys-root", "/tmp"}, "Usage: quilvorn-cli list"},
        {{}, "Usage: quilvorn-cli [OPTIONS] SUBCOMMAND"},
        {{"--bogus"}, "Usage: quilvorn-cli [OPTIONS] SUBCOMMAND"},
        {{"no-such-command"}, "Usage: quilvorn-cli [OPTIONS] SUBCOMMAND"},
    };
    for (const auto& c : cases) {
        const auto run = runCli(c.args);
        SCOPED_TRACE(run.err);
        EXPECT_EQ(run.exitCode, 2);
        EXPECT_EQ(run.out, "");
        EXPECT_NE(run.err.find(c.usage), std::string::npos);
        // With start position 0, rfind can match at index 0 and nowhere else, which makes this a
        // test for the prefix.
        EXPECT_EQ(run.err.rfind("quilvorn-cli: ", 0), 0u); // the reason comes first
    }
}

TEST(ListCommandTest, HelpGoesToStdoutAndSucceeds) {
    const auto run = runCli({"list", "--help"});
    EXPECT_EQ(run.exitCode, 0);
    // The root options are absent from the help of list, whose own --json is there.
    EXPECT_EQ(run.out.find("--sys-root"), std::string::npos);
    EXPECT_NE(run.out.find("--json"), std::string::npos);
}

TEST(ListCommandTest, SysRootWithoutBlockDevicesIsAnError) {
    SysfsTree tree({});
    // Without its block directory the tree cannot be scanned at all. That is a failure with status
    // 1, unlike a scan that finds no drive, which ends with 0.
    std::filesystem::remove_all(tree.roots().sys / "block");
    const auto run = runCli({"--sys-root", tree.roots().sys.string(), "list"});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_NE(run.err.find("has no block directory"), std::string::npos) << run.err;
}

} // namespace
} // namespace quilvorn::cli
