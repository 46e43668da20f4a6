// quilvorn-cli info, and the card's identity in list --json, over fixture sysfs trees.

#include "cli_runner.h"
#include "support/known_cards.h"
#include "support/sysfs_tree.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace quilvorn::cli {
namespace {

using testing::FakeBlockDevice;
using testing::lines;
using testing::runCli;
using testing::SysfsTree;
using namespace testing::known_cards;

// Runs info and list against made-up sysfs and dev directories, so the results depend on the
// fixture and not on the drives of the machine. A test builds a tree, writes card registers or USB
// attributes into it, and passes its arguments through here, which puts the two root options ahead
// of the command name. The text form is compared by lines or parts of lines, the JSON form by
// parsed values.
std::vector<std::string> onTree(const SysfsTree& tree, std::vector<std::string> args) {
    std::vector<std::string> all = {"--sys-root", tree.roots().sys.string(), "--dev-root",
                                    tree.roots().dev.string()};
    all.insert(all.end(), args.begin(), args.end());
    return all;
}

// A desk with a card in the laptop's slot and one behind a USB 2 reader.
struct Desk {
    // The number in each entry is the drive's size in 512-byte sectors: 122142720 of them make
    // 62537072640 bytes, the capacity the register test expects to agree with the drive.
    SysfsTree tree{{
        {"mmcblk0", "mmc", false, 122142720, "", "EB1QT", {}, {}},
        {"sdb", "usb", true, 62333952, "Generic", "SD/MMC Reader", {}, {}},
    }};
    Desk() {
        // Only the card in the slot gets registers. The one behind the reader has none, which is
        // what makes info print its note about the reader.
        WriteRegisters(tree, "mmcblk0", kSamsungEvoPlus64);
        tree.setUsbAttribute("sdb", "idVendor", "0bda");
        tree.setUsbAttribute("sdb", "idProduct", "0158");
        tree.setUsbAttribute("sdb", "serial", "20060413092100000");
    }
    // The info command takes a path below the fixture's dev root, not a bare drive name.
    std::string node(const std::string& name) const { return (tree.roots().dev / name).string(); }
};

TEST(InfoCommandTest, TextNamesTheCardAndItsClaims) {
    Desk desk;
    const auto run = runCli(onTree(desk.tree, {"info", desk.node("mmcblk0")}));
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.err, "");
    // Compares whole lines, so the column spacing and the end of each line count too; a longer
    // line that merely contains the expected text does not pass.
    const auto shown = lines(run.out);
    for (const std::string expected :
         {"Transport:        mmc", "Place:            pci-0000:00:1e.6",
          "Manufacturer id:  0x1B (Samsung)", "OEM id:           SM", "Product name:     EB1QT",
          "Revision:         3.0", "Serial number:    0x8F9E2A11", "Manufactured:     2021-03",
          "CSD capacity:     62537072640 bytes (58.2 GB), CSD version 2, as the drive",
          "Speed class:      C10", "UHS grade:        U3", "Video class:      V30",
          "App class:        A2", "AU size:          4.0 MB"}) {
        EXPECT_NE(std::find(shown.begin(), shown.end(), expected), shown.end()) << expected << "\n"
                                                                                << run.out;
    }
    // The registers agree with the drive here, so no hint may appear.
    EXPECT_EQ(run.out.find("Hint"), std::string::npos) << run.out;
}

TEST(InfoCommandTest, ReaderThatHidesTheRegistersSaysSo) {
    Desk desk;
    const auto text = runCli(onTree(desk.tree, {"info", desk.node("sdb")}));
    ASSERT_EQ(text.exitCode, 0) << text.err;
    EXPECT_NE(text.out.find("Card registers:   the reader does not pass the card's registers "
                            "through\n"),
              std::string::npos)
        << text.out;
    EXPECT_NE(text.out.find("USB ceiling:      about 40 MB/s in practice"), std::string::npos)
        << text.out;

    const auto json = runCli(onTree(desk.tree, {"info", desk.node("sdb"), "--json"}));
    ASSERT_EQ(json.exitCode, 0) << json.err;
    const auto card = nlohmann::json::parse(json.out);
    EXPECT_EQ(card["registersNote"], "the reader does not pass the card's registers through");
    EXPECT_TRUE(card["registers"].is_null());
    // The USB ids are strings, which keeps the leading zero of 0158 and the hex digits.
    EXPECT_EQ(card["usb"]["vendorId"], "0bda");
    EXPECT_EQ(card["usb"]["productId"], "0158");
    // A link of 480 Mbit/s could carry 60 MB/s at the very most; the ceiling of 40 allows for what
    // is lost in practice.
    EXPECT_EQ(card["usb"]["speedMbps"], 480);
    EXPECT_EQ(card["usb"]["ceilingMBps"], 40);
    EXPECT_EQ(card["serial"], "20060413092100000");
    EXPECT_EQ(card["place"], "pci-0000:00:14.0-usb-0:1:1.0-scsi-0:0:0:0");
}

TEST(InfoCommandTest, JsonCarriesTheDecodedRegistersAndTheHints) {
    // The drive has 15523840 sectors, or 7948206080 bytes, while the card's CSD claims
    // 127506841600. That gap is why matchesDrive must be false.
    SysfsTree tree({{"mmcblk1", "mmc", false, 15523840, "", "SD128", {}, {}}});
    WriteRegisters(tree, "mmcblk1", kFake128);
    const auto run =
        runCli(onTree(tree, {"info", (tree.roots().dev / "mmcblk1").string(), "--json"}));
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const auto card = nlohmann::json::parse(run.out);
    const auto& cid = card["registers"]["cid"];
    EXPECT_EQ(cid["manufacturerId"], 0);
    EXPECT_EQ(cid["manufacturerIdHex"], "0x00");
    EXPECT_TRUE(cid["manufacturer"].is_null());
    // The doubled backslashes stand for eight visible characters: zero bytes come out as escaped
    // text, not as raw control characters in the JSON.
    EXPECT_EQ(cid["oemId"], "\\x00\\x00");
    EXPECT_EQ(cid["serial"], 0);
    EXPECT_EQ(card["registers"]["csd"]["capacityBytes"], 127506841600ull);
    EXPECT_EQ(card["registers"]["csd"]["matchesDrive"], false);
    EXPECT_EQ(card["registers"]["ssr"]["uhsGrade"], "U3");
    EXPECT_EQ(card["hints"].size(), 3u);
    EXPECT_TRUE(card["registersNote"].is_null());
}

// The tree is empty, so no path can match. The error goes to standard error alone, and the status
// is 1.
TEST(InfoCommandTest, UnknownDeviceExitsOne) {
    SysfsTree tree({});
    const auto run = runCli(onTree(tree, {"info", (tree.roots().dev / "sdq").string()}));
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find("is no drive the system lists"), std::string::npos) << run.err;
}

TEST(InfoCommandTest, ListJsonKeepsItsKeysAndAddsEachDrivesCard) {
    Desk desk;
    const auto run = runCli(onTree(desk.tree, {"list", "--json"}));
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const auto json = nlohmann::json::parse(run.out);
    ASSERT_EQ(json["drives"].size(), 2u);
    for (const auto& drive : json["drives"]) {
        for (const char* key : {"text", "devicePath", "name", "sizeBytes", "iconName", "vendor",
                                "model", "transport"}) {
            EXPECT_TRUE(drive.contains(key)) << key;
        }
        // Ties each nested card to the drive it sits in, so identities swapped between two drives
        // would fail.
        EXPECT_EQ(drive["card"]["devicePath"], drive["devicePath"]);
    }
    // Reading by index also fixes the order: the slot's card comes first, then the USB reader.
    EXPECT_EQ(json["drives"][0]["card"]["registers"]["cid"]["productName"], "EB1QT");
    EXPECT_EQ(json["drives"][1]["card"]["usb"]["product"], "SD/MMC Reader");
}

} // namespace
} // namespace quilvorn::cli
