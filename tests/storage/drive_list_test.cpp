/*
 * Builds fake sysfs trees and checks which block devices FillDriveList offers, in what order, and
 * with what text, icon and size. Each test makes its own SysfsTree and passes the tree's roots to
 * the call, so the drives of the machine running the tests play no part. The boolean argument
 * switches the entry text between a readable description and the device path. FormatDriveSize is
 * checked on its own at the edges of its units.
 */
#include "storage/drive_list.h"
#include "support/sysfs_tree.h"

#include <gtest/gtest.h>

namespace quilvorn::storage {
namespace {

using testing::FakeBlockDevice;
using testing::SysfsTree;

// A desk with everything a machine may show in /sys/block: the removable media and the
// devices that must never be offered for a destructive test.
std::vector<FakeBlockDevice> mixedMachine() {
    // A row gives name, bus, removable flag, size in 512-byte sectors, vendor, model and
    // partitions; sdb's 15633408 sectors make the 8004304896 bytes expected below. The flag alone
    // decides nothing: mmcblk0 has it off and must be listed, while sdb1, sr0 and md127 have it on
    // and must be left out.
    return {
        {"sda", "ata", false, 976773168, "ATA", "Samsung SSD 860", {"sda1", "sda2"}, {}},
        {"sdb", "usb", true, 15633408, "SanDisk", "Cruzer Blade", {"sdb1"}, {}},
        {"sdb1", "usb", true, 15631360, "", "", {}, {}},
        {"sdc", "usb", true, 58064896, "Generic", "SD Reader", {}, {}},
        {"sdd", "usb", true, 0, "Generic", "SD/MMC Reader", {}, {}},
        {"mmcblk0", "mmc", false, 62333952, "", "SL32G", {"mmcblk0p1"}, {}},
        {"mmcblk0boot0", "mmc", false, 8192, "", "SL32G", {}, {}},
        {"mmcblk0rpmb", "mmc", false, 8192, "", "SL32G", {}, {}},
        {"loop0", "virtual", false, 131072, "", "", {}, {}},
        {"zram0", "virtual", false, 16777216, "", "", {}, {}},
        {"sr0", "ata", true, 0, "HL-DT-ST", "DVDRAM GH24NSD1", {}, {}},
        {"dm-0", "virtual", false, 1048576, "", "", {}, {}},
        {"md127", "virtual", true, 1048576, "", "", {}, {}},
    };
}

// The device path is not a field here because it depends on where the tree lies; the test joins it
// from the tree's dev root and the name.
struct ExpectedEntry {
    std::string name;
    std::string text;
    std::string iconName;
    std::uint64_t sizeBytes;
    std::string transport;
};

// Four of the thirteen rows remain. sdd stays although it holds 0 bytes, since a reader without a
// card is still a drive; its text then says "no medium" where the others show a size.
TEST(DriveListTest, ListsOnlyRemovableWholeDisksInKernelNameOrder) {
    SysfsTree tree(mixedMachine());
    const auto entries = FillDriveList(false, tree.roots());

    const std::vector<ExpectedEntry> expected = {
        {"mmcblk0", "SL32G 29.7 GB (mmcblk0)", "media-flash-sd-mmc", 31914983424ull, "mmc"},
        {"sdb", "SanDisk Cruzer Blade 7.5 GB (sdb)", "drive-removable-media", 8004304896ull, "usb"},
        {"sdc", "Generic SD Reader 27.7 GB (sdc)", "media-flash-sd-mmc", 29729226752ull, "usb"},
        {"sdd", "Generic SD/MMC Reader, no medium (sdd)", "media-flash-sd-mmc", 0, "usb"},
    };
    // Has to end the test on a mismatch, because the loop indexes entries by the length of
    // expected.
    ASSERT_EQ(entries.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(expected[i].name);
        EXPECT_EQ(entries[i].name, expected[i].name);
        EXPECT_EQ(entries[i].text, expected[i].text);
        EXPECT_EQ(entries[i].iconName, expected[i].iconName);
        EXPECT_EQ(entries[i].sizeBytes, expected[i].sizeBytes);
        EXPECT_EQ(entries[i].transport, expected[i].transport);
        EXPECT_EQ(entries[i].devicePath, (tree.roots().dev / expected[i].name).string());
    }
}

TEST(DriveListTest, PhysicalModeShowsTheDevicePaths) {
    SysfsTree tree(mixedMachine());
    const auto entries = FillDriveList(true, tree.roots());
    // Guards the index below; the order is the same as in the other mode, so entry 1 is sdb.
    ASSERT_EQ(entries.size(), 4u);
    for (const auto& entry : entries) {
        EXPECT_EQ(entry.text, entry.devicePath);
    }
    EXPECT_EQ(entries[1].text, (tree.roots().dev / "sdb").string());
    // The label still names the drive, for questions that must say which drive they mean.
    EXPECT_EQ(entries[1].label, "SanDisk Cruzer Blade");
}

// One device in a tree of its own, with the text and icon it must get. The what string also
// becomes the test's name, so two cases must still differ after the name generator has replaced
// their punctuation.
struct LabelCase {
    const char* what;
    FakeBlockDevice device;
    std::string text;
    std::string iconName;
};

// Cases print as their name, so test names carry no raw bytes.
void PrintTo(const LabelCase& c, std::ostream* os) {
    *os << c.what;
}

class DriveLabelTest : public ::testing::TestWithParam<LabelCase> {};

TEST_P(DriveLabelTest, NamesTheMediumAsAUserKnowsIt) {
    SysfsTree tree({GetParam().device});
    const auto entries = FillDriveList(false, tree.roots());
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].text, GetParam().text);
    EXPECT_EQ(entries[0].iconName, GetParam().iconName);
}

// The bus supplies a name where the inquiry strings give none: "USB drive" or "SD card". A vendor
// that the model already starts with is not written twice, and runs of padding, tabs and control
// bytes shrink to single spaces. SD counts only as a separate word, so "CRW-SD" gets the card icon
// and "SDISK" does not. Sizes follow from the sectors: 2000000 * 512 = 1024000000 bytes, which is
// 976.6 MB.
INSTANTIATE_TEST_SUITE_P(
    Labels, DriveLabelTest,
    ::testing::Values(
        LabelCase{"blank inquiry strings",
                  {"sdb", "usb", true, 7864320, "", "", {}, {}},
                  "USB drive 3.8 GB (sdb)",
                  "drive-removable-media"},
        LabelCase{"card without a name",
                  {"mmcblk1", "mmc", false, 3906250, "", "", {}, {}},
                  "SD card 1.9 GB (mmcblk1)",
                  "media-flash-sd-mmc"},
        LabelCase{"maker repeated in the model",
                  {"sdb", "usb", true, 60062500, "Kingston", "Kingston DT 100G3", {}, {}},
                  "Kingston DT 100G3 28.6 GB (sdb)",
                  "drive-removable-media"},
        LabelCase{"padding and stray bytes in the inquiry",
                  {"sdb", "usb", true, 62521344, "  Multi ", "Flash\tReader\x01  ", {}, {}},
                  "Multi Flash Reader 29.8 GB (sdb)",
                  "media-flash-sd-mmc"},
        LabelCase{"SD as a word in a reader's model",
                  {"sdb", "usb", true, 0, "Realtek", "USB3.0 CRW-SD", {}, {}},
                  "Realtek USB3.0 CRW-SD, no medium (sdb)",
                  "media-flash-sd-mmc"},
        LabelCase{"letters s and d inside a word are no SD",
                  {"sdb", "usb", true, 2000000, "Verbatim", "STORE N GO SDISK", {}, {}},
                  "Verbatim STORE N GO SDISK 976.6 MB (sdb)",
                  "drive-removable-media"},
        LabelCase{"removable flag on an unknown bus",
                  {"sde", "ata", true, 2000000, "IOMEGA", "ZIP 250", {}, {}},
                  "IOMEGA ZIP 250 976.6 MB (sde)",
                  "drive-removable-media"}),
    [](const ::testing::TestParamInfo<LabelCase>& param) {
        std::string name;
        // GoogleTest takes only letters, digits and underscores in these names, so "card without a
        // name" becomes "card_without_a_name". The cast is needed because isalnum is undefined for
        // negative char values.
        for (const char c : std::string(param.param.what)) {
            name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
        }
        return name;
    });

// Digits compare as numbers, so mmcblk2 comes before mmcblk10, which a plain string sort would
// turn round. Letters still compare one by one, which puts sdaa before sdz.
TEST(DriveListTest, NaturalOrderPutsShortNumbersFirst) {
    SysfsTree tree({
        {"sdaa", "usb", true, 2000000, "A", "Stick", {}, {}},
        {"mmcblk10", "mmc", false, 2000000, "", "C10", {}, {}},
        {"sdz", "usb", true, 2000000, "Z", "Stick", {}, {}},
        {"mmcblk2", "mmc", false, 2000000, "", "C2", {}, {}},
    });
    const auto entries = FillDriveList(false, tree.roots());
    std::vector<std::string> names;
    for (const auto& entry : entries) {
        names.push_back(entry.name);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"mmcblk2", "mmcblk10", "sdaa", "sdz"}));
}

// The second call names a sys directory that does not exist; that must give an empty list too, not
// an exception.
TEST(DriveListTest, EmptyOrMissingSysfsGivesNoEntries) {
    SysfsTree tree({});
    EXPECT_TRUE(FillDriveList(false, tree.roots()).empty());
    EXPECT_TRUE(FillDriveList(false, {tree.root() / "nowhere", tree.root() / "dev"}).empty());
}

// The window's units: a MB is 1,048,576 bytes, as in the log's "Addressable size is:" line.
TEST(DriveSizeTextTest, BinaryUnitsWithOneDecimal) {
    // The pairs sit on either side of a rounding step: 1075 / 1024 is 1.0498 and 1076 / 1024 is
    // 1.0508. 1073689396 bytes would round to 1024.0 MB, so the text must move up to 1.0 GB, while
    // one byte less stays at 1023.9 MB. The largest 64-bit value shows that the units reach far
    // enough.
    const std::vector<std::pair<std::uint64_t, std::string>> cases = {
        {0, "0 B"},
        {1023, "1023 B"},
        {1024, "1.0 KB"},
        {1075, "1.0 KB"},
        {1076, "1.1 KB"},
        {67108864, "64.0 MB"},
        {268435456, "256.0 MB"},
        {1073689395, "1023.9 MB"},
        {1073689396, "1.0 GB"},
        {29729226752ull, "27.7 GB"},
        {31914983424ull, "29.7 GB"},
        {2000398934016ull, "1.8 TB"},
        {UINT64_MAX, "16.0 EB"},
    };
    for (const auto& [bytes, text] : cases) {
        EXPECT_EQ(FormatDriveSize(bytes), text) << bytes;
    }
}

} // namespace
} // namespace quilvorn::storage
