/*
 * Checks the decoding of SD card registers from hex text, and the identity put together from a
 * device's sysfs entries. The register tests pass strings straight to the decoders and compare the
 * fields. The identity tests first build a fake sysfs tree, set attributes in it, and then call
 * ReadCardIdentity with the tree's roots, so no real card is needed. Attributes have to be set
 * before that call, since the identity is read from them.
 */
#include "storage/card_identity.h"
#include "support/known_cards.h"
#include "support/sysfs_tree.h"

#include <gtest/gtest.h>

namespace quilvorn::storage {
namespace {

using testing::FakeBlockDevice;
using namespace testing::known_cards;
using testing::SysfsTree;

// oid and name are std::string because the bytes can be zero or unprintable; a plain C string
// would end at the first zero byte.
struct CidCase {
    const char* hex;
    unsigned mid;
    std::string oid;
    std::string name;
    unsigned revMajor, revMinor;
    std::uint32_t serial;
    unsigned year, month;
};

TEST(CardRegistersTest, DecodesTheCidOfKnownCards) {
    // In the edge case the name literal is split after \x01, since A, B and C are hex digits and
    // would otherwise be read as part of the escape. Its date digits are fff: ff gives the year
    // 2000 + 255 = 2255, and the last f gives month 15, which the decoder passes on without a
    // range check.
    const std::vector<CidCase> cases = {
        {kSanDiskUltra32.cid, 0x03, "SD", "SL32G", 8, 0, 0x1a2b3c4d, 2019, 6},
        {kSamsungEvoPlus64.cid, 0x1b, "SM", "EB1QT", 3, 0, 0x8f9e2a11, 2021, 3},
        {kKingstonCanvas32.cid, 0x41, "42", "SD32G", 3, 0, 0x0042d2f1, 2020, 11},
        {kSanDisk2GbSdsc.cid, 0x03, "SD", "SU02G", 8, 0, 0x00a1b2c3, 2009, 12},
        {kFake128.cid, 0x00, std::string(2, '\0'), "SD128", 1, 0, 0, 2023, 1},
        // Every field at its edge: all ones where the layout allows it.
        {"ffffffff01414243ffffffffff0fff23", 0xff, "\xff\xff",
         "\xff\x01"
         "ABC",
         15, 15, 0xffffffffu, 2255, 15},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hex);
        const auto cid = DecodeCid(c.hex);
        ASSERT_TRUE(cid);
        EXPECT_EQ(cid->manufacturerId, c.mid);
        EXPECT_EQ(cid->oemId, c.oid);
        EXPECT_EQ(cid->productName, c.name);
        EXPECT_EQ(cid->revisionMajor, c.revMajor);
        EXPECT_EQ(cid->revisionMinor, c.revMinor);
        EXPECT_EQ(cid->serial, c.serial);
        EXPECT_EQ(cid->year, c.year);
        EXPECT_EQ(cid->month, c.month);
    }
}

// Version 2 capacities are a count of 512 KiB units: 60873 x 524288 = 31914983424 bytes. Version 1
// uses a block count with a multiplier and a block length instead, so the 2 GB card covers a
// separate formula.
TEST(CardRegistersTest, CsdCapacityOfBothVersions) {
    const std::vector<std::tuple<const char*, unsigned, std::uint64_t>> cases = {
        {kSanDiskUltra32.csd, 2, 60873ull * 512 * 1024},
        {kSamsungEvoPlus64.csd, 2, 119280ull * 512 * 1024},
        {kKingstonCanvas32.csd, 2, 59640ull * 512 * 1024},
        // (3785 + 1) x 2^(7+2) x 2^10
        {kSanDisk2GbSdsc.csd, 1, 1984954368ull},
        {kFake128.csd, 2, 243200ull * 512 * 1024},
    };
    for (const auto& [hex, version, bytes] : cases) {
        SCOPED_TRACE(hex);
        const auto csd = DecodeCsd(hex);
        ASSERT_TRUE(csd);
        EXPECT_EQ(csd->version, version);
        EXPECT_EQ(csd->capacityBytes, bytes);
    }
}

// A CID or CSD is exactly 32 hex digits. The samples have 0, 4, 31 and 33 characters, then 32
// characters ending in zz, and last 32 characters of which one is a space, so that neither a
// length check nor a digit check alone is enough to pass.
TEST(CardRegistersTest, RefusesTextThatIsNoRegister) {
    for (const char* text :
         {"", "0353", "035344534c333247801a2b3c4d01365", "035344534c333247801a2b3c4d0136550",
          "035344534c333247801a2b3c4d0136zz", "03 5344534c333247801a2b3c4d01365"}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(DecodeCid(text));
        EXPECT_FALSE(DecodeCsd(text));
        EXPECT_FALSE(DecodeSsr(text));
    }
    // This text is valid hex but has 32 digits, where an SSR has 128, so the length alone must
    // refuse it.
    EXPECT_FALSE(DecodeSsr(kSanDiskUltra32.cid));
}

TEST(CardRegistersTest, ClaimedClassesFromTheSsr) {
    struct Case {
        const char* hex;
        std::string speed, uhs, video, app;
        std::uint64_t au;
    };
    const std::vector<Case> cases = {
        {kSanDiskUltra32.ssr, "C10", "U1", "V10", "A1", 4u << 20},
        {kSamsungEvoPlus64.ssr, "C10", "U3", "V30", "A2", 4u << 20},
        {kSanDisk2GbSdsc.ssr, "C4", "", "", "", 1u << 20},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hex);
        const auto ssr = DecodeSsr(c.hex);
        ASSERT_TRUE(ssr);
        EXPECT_EQ(SpeedClassName(ssr->speedClass), c.speed);
        EXPECT_EQ(UhsGradeName(ssr->uhsGrade), c.uhs);
        EXPECT_EQ(VideoClassName(ssr->videoClass), c.video);
        EXPECT_EQ(AppClassName(ssr->appClass), c.app);
        EXPECT_EQ(ssr->auBytes, c.au);
    }
}

// AU_SIZE is bits [431:428]: the 21st hex digit of the 128.
TEST(CardRegistersTest, AuSizeCodes) {
    // Indexed by the AU code, in KiB. Codes 1 to 10 double from 16 KiB to 8 MiB, but code 11 is 12
    // MiB and code 13 is 24 MiB, so a plain shift cannot replace the table.
    const std::vector<std::uint64_t> kib = {0,    16,   32,   64,    128,   256,   512,   1024,
                                            2048, 4096, 8192, 12288, 16384, 24576, 32768, 65536};
    for (unsigned code = 0; code < 16; ++code) {
        std::string hex(128, '0');
        // The text starts with bit 511 and each digit holds four bits, so bit 431 falls in digit
        // (511 - 431) / 4 = 20, counted from zero.
        hex[20] = "0123456789abcdef"[code];
        const auto ssr = DecodeSsr(hex);
        ASSERT_TRUE(ssr);
        EXPECT_EQ(ssr->auBytes, kib[code] * 1024) << code;
    }
}

// Unknown codes keep their number in the name, so a reader still sees what the card reported. The
// video code is the class number itself: 60 gives V60, while 7 is no defined class.
TEST(CardRegistersTest, ClassNamesOfReservedCodesSayReserved) {
    EXPECT_EQ(SpeedClassName(0), "Class 0");
    EXPECT_EQ(SpeedClassName(5), "reserved (5)");
    EXPECT_EQ(UhsGradeName(2), "reserved (2)");
    EXPECT_EQ(VideoClassName(60), "V60");
    EXPECT_EQ(VideoClassName(7), "reserved (7)");
    EXPECT_EQ(AppClassName(3), "reserved (3)");
}

TEST(CardIdentityTest, CardInAnSdHost) {
    // The size is in 512-byte sectors: 62333952 x 512 = 31914983424 bytes, the same as the
    // capacity in this card's CSD. That is why the capacities match below and no hint appears.
    SysfsTree tree({{"mmcblk0", "mmc", false, 62333952, "", "SL32G", {"mmcblk0p1"}, {}}});
    WriteRegisters(tree, "mmcblk0", kSanDiskUltra32);
    // Makes the physical sector size differ from the logical one, so a mix-up of the two would
    // show.
    tree.setAttribute("mmcblk0", "queue/physical_block_size", "4096");
    const auto roots = tree.roots();

    const auto id = ReadCardIdentity((roots.dev / "mmcblk0").string(), roots);
    ASSERT_TRUE(id);
    EXPECT_EQ(id->drive.name, "mmcblk0");
    EXPECT_EQ(id->drive.transport, "mmc");
    EXPECT_EQ(id->drive.sizeBytes, 31914983424ull);
    EXPECT_EQ(id->serial, "0x1a2b3c4d");
    EXPECT_EQ(id->logicalSectorSize, 512u);
    EXPECT_EQ(id->physicalSectorSize, 4096u);
    EXPECT_EQ(id->place, "pci-0000:00:1e.6");
    EXPECT_FALSE(id->usb);
    EXPECT_TRUE(id->registersNote.empty());
    ASSERT_TRUE(id->sd);
    ASSERT_TRUE(id->sd->cid);
    EXPECT_EQ(id->sd->cid->productName, "SL32G");
    EXPECT_EQ(ManufacturerName(id->sd->cid->manufacturerId), "SanDisk");
    EXPECT_EQ(id->sd->capacityMatchesDrive, true);
    ASSERT_TRUE(id->sd->ssr);
    EXPECT_EQ(id->sd->ssr->videoClass, 10u);
    EXPECT_TRUE(id->hints.empty());
}

// The hints are compared as a whole list, so their order and wording are part of what is checked:
// maker id, then serial number, then capacity. The drive has 15523840 x 512 = 7948206080 bytes,
// while the CSD claims 243200 x 524288 = 127506841600.
TEST(CardIdentityTest, HintsOfAFakeAreHintsBesideTheDecodedValues) {
    // 8 GB of flash behind a CSD that claims 128 GB.
    SysfsTree tree({{"mmcblk1", "mmc", false, 15523840, "", "SD128", {}, {}}});
    WriteRegisters(tree, "mmcblk1", kFake128);
    const auto id = ReadCardIdentity((tree.roots().dev / "mmcblk1").string(), tree.roots());
    // Stops the test before the lines below dereference an empty optional.
    ASSERT_TRUE(id && id->sd && id->sd->cid);
    EXPECT_EQ(id->sd->cid->manufacturerId, 0u);
    EXPECT_EQ(id->sd->capacityMatchesDrive, false);
    EXPECT_EQ(id->hints, (std::vector<std::string>{
                             "Manufacturer id 0x00: counterfeit cards often carry this id.",
                             "Serial number 0; counterfeit cards often carry it.",
                             "The card's CSD register claims 127506841600 bytes; the drive has "
                             "7948206080 bytes."}));
}

TEST(CardIdentityTest, NonPrintableNameAndUnusedMakerIdAreHinted) {
    SysfsTree tree({{"mmcblk0", "mmc", false, 2000000, "", "", {}, {}}});
    // Only the CID is set. With no CSD there is no claimed capacity to compare, so no capacity
    // hint may appear. The name starts with the bytes ff and 01, which are not printable.
    tree.setAttribute("mmcblk0", "device/cid", "ffffffff01414243ffffffffff0fff23");
    const auto id = ReadCardIdentity((tree.roots().dev / "mmcblk0").string(), tree.roots());
    ASSERT_TRUE(id && id->sd);
    EXPECT_FALSE(id->sd->csd);
    EXPECT_FALSE(id->sd->ssr);
    EXPECT_FALSE(id->sd->capacityMatchesDrive);
    EXPECT_EQ(id->hints, (std::vector<std::string>{
                             "Manufacturer id 0xFF: counterfeit cards often carry this id.",
                             "The product name holds characters that are not printable."}));
}

// The CID used here has maker id 0 and serial number 0, which give two hints on an SD card. An
// empty hint list therefore shows that the type attribute stopped the register from being read as
// SD.
TEST(CardIdentityTest, EmmcRegistersAreNotReadAsAnSdCard) {
    SysfsTree tree({{"mmcblk0", "mmc", false, 2000000, "", "DG4008", {}, {}}});
    tree.setAttribute("mmcblk0", "device/type", "MMC");
    tree.setAttribute("mmcblk0", "device/cid", kFake128.cid);
    const auto id = ReadCardIdentity((tree.roots().dev / "mmcblk0").string(), tree.roots());
    ASSERT_TRUE(id);
    EXPECT_FALSE(id->sd);
    EXPECT_TRUE(id->hints.empty());
}

// Both readers carry the same vendor and model text, so only the port in the place separates them:
// usb-0:0 against usb-0:1. The second has size 0 and must still get an identity.
TEST(CardIdentityTest, TwoIdenticalReadersAreToldApartByTheirPlace) {
    SysfsTree tree({
        {"sdb", "usb", true, 62333952, "Generic", "SD/MMC Reader", {}, {}},
        {"sdc", "usb", true, 0, "Generic", "SD/MMC Reader", {}, {}},
    });
    tree.setUsbAttribute("sdb", "serial", "000000001206");
    tree.setUsbAttribute("sdc", "speed", "5000");
    tree.setUsbAttribute("sdc", "version", " 3.20");
    const auto roots = tree.roots();
    const auto first = ReadCardIdentity((roots.dev / "sdb").string(), roots);
    const auto second = ReadCardIdentity((roots.dev / "sdc").string(), roots);
    ASSERT_TRUE(first && second && first->usb && second->usb);

    EXPECT_EQ(first->place, "pci-0000:00:14.0-usb-0:0:1.0-scsi-0:0:0:0");
    EXPECT_EQ(second->place, "pci-0000:00:14.0-usb-0:1:1.0-scsi-0:0:0:0");
    EXPECT_EQ(first->usb->vendorId, "abcd");
    EXPECT_EQ(first->usb->productId, "1234");
    EXPECT_EQ(first->usb->product, "SD/MMC Reader");
    EXPECT_EQ(first->usb->version, "2.00");
    EXPECT_EQ(first->serial, "000000001206");
    EXPECT_EQ(first->usb->speedMbps, 480.0);
    // The throughput ceiling is given for the 480 Mbps link; the 5000 Mbps reader below has none.
    EXPECT_EQ(first->usb->ceilingMBps, 40u);
    EXPECT_EQ(second->usb->speedMbps, 5000.0);
    EXPECT_FALSE(second->usb->ceilingMBps);
    for (const auto* id : {&*first, &*second}) {
        EXPECT_FALSE(id->sd);
        EXPECT_EQ(id->registersNote, "the reader does not pass the card's registers through");
    }
    EXPECT_EQ(second->drive.sizeBytes, 0u);
}

// The tree is empty, so the first path lies under its dev folder without an entry, and the second
// lies outside the tree altogether. Both must give no identity.
TEST(CardIdentityTest, NoIdentityForWhatTheKernelDoesNotList) {
    SysfsTree tree({});
    const auto roots = tree.roots();
    EXPECT_FALSE(ReadCardIdentity((roots.dev / "sdz").string(), roots));
    EXPECT_FALSE(ReadCardIdentity("/nonexistent/card.img", roots));
}

} // namespace
} // namespace quilvorn::storage
