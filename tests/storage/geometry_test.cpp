/*
 * Checks the geometry reported for loop devices and image files, the mapping from a partition to
 * its disk, and the program's configuration directory. Sizes are expressed in whole cylinders of
 * 255 tracks with 63 sectors each, so the expected counts are rounded down and fall a little short
 * of the medium's real size. Failing calls must leave the caller's record as it was, which a
 * sentinel record makes visible. Tests that need a loop device are skipped where none can be made;
 * the others use sparse files or a fake sysfs tree.
 */
#include "loop_options.h"
#include "storage/geometry.h"
#include "storage/sysfs.h"
#include "storage/units.h"
#include "support/sysfs_tree.h"

#include <algorithm>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace quilvorn::storage {
namespace {

namespace fs = std::filesystem;
using testing::LoopDevice;

constexpr std::uint64_t kCylinderBytes = 255ull * 63 * 512;

// A sparse image file of a given size, removed with the test.
class ImageFile {
public:
    // ftruncate sets the length without writing data, so even a 3 TiB image takes almost no space.
    // A failure does not throw; it leaves ok() false, and a test must check that before using the
    // path.
    explicit ImageFile(std::uint64_t sizeBytes) {
        std::string name = "/tmp/quilvorn-image-XXXXXX";
        const int fd = ::mkstemp(name.data());
        m_path = name;
        if (fd >= 0) {
            m_ok = ::ftruncate(fd, static_cast<off_t>(sizeBytes)) == 0;
            ::close(fd);
        }
    }
    ~ImageFile() {
        // The error_code overload keeps the destructor from throwing when the file is already
        // gone.
        std::error_code ec;
        fs::remove(m_path, ec);
    }
    std::string path() const { return m_path.string(); }
    bool ok() const { return m_ok; }

private:
    fs::path m_path;
    bool m_ok = false;
};

// Four different values, so a write to any field shows up in unchanged().
constexpr DiskGeometryInfo kSentinel{11, 22, 33, 44};

bool unchanged(const DiskGeometryInfo& info) {
    return info.totalSectors == kSentinel.totalSectors &&
           info.totalBlocks == kSentinel.totalBlocks && info.sectorSize == kSentinel.sectorSize &&
           info.blockSize == kSentinel.blockSize;
}

// 67108864 / 8225280 is 8.16, so 8 cylinders count: 8 * 255 * 63 = 128520 sectors of the device's
// 131072. A block is one track, 63 * 512 = 32256 bytes, which makes 8 * 255 = 2040 blocks.
TEST(GeometryTest, LoopDeviceOfSixtyFourMebibytes) {
    std::string whyNot;
    auto loop = LoopDevice::create(64 * kMiB, &whyNot);
    QUILVORN_SKIP_UNLESS(loop, whyNot);

    DISK_GEOMETRY geometry;
    ASSERT_TRUE(QueryDriveGeometry(loop->devicePath(), geometry));
    EXPECT_EQ(geometry.BytesPerSector, 512u);
    EXPECT_EQ(geometry.TracksPerCylinder, 255u);
    EXPECT_EQ(geometry.SectorsPerTrack, 63u);
    EXPECT_EQ(geometry.Cylinders, 8); // 64 MiB holds 8 whole cylinders of 8,225,280 bytes
    EXPECT_EQ(geometry.MediaType, 12u);

    DiskGeometryInfo info;
    ASSERT_TRUE(GetDiskGeometryInfo(loop->devicePath(), info));
    EXPECT_EQ(info.totalSectors, 8u * 255 * 63);
    EXPECT_EQ(info.totalBlocks, 8u * 255);
    EXPECT_EQ(info.sectorSize, 512u);
    EXPECT_EQ(info.blockSize, 63u * 512);

    // The second entry point has to give the same totals for the same path.
    DiskGeometryInfo selected;
    ASSERT_TRUE(GetSelectedDriveGeometry(loop->devicePath(), selected));
    EXPECT_EQ(selected.totalSectors, info.totalSectors);
    EXPECT_EQ(selected.totalBlocks, info.totalBlocks);
}

TEST(GeometryTest, FourKibibyteSectorsScaleTheCylinder) {
    std::string whyNot;
    auto loop = LoopDevice::create(64 * kMiB, &whyNot);
    QUILVORN_SKIP_UNLESS(loop, whyNot);
    ASSERT_TRUE(testing::setLogicalBlockSize(*loop, 4096, &whyNot)) << whyNot;

    DiskGeometryInfo info;
    ASSERT_TRUE(GetDiskGeometryInfo(loop->devicePath(), info));
    EXPECT_EQ(info.sectorSize, 4096u);
    EXPECT_EQ(info.blockSize, 63u * 4096);
    // The division comes first so that it drops the part cylinder: 67108864 / 65802240 gives 1,
    // hence 255 blocks. Multiplying first would give 260.
    EXPECT_EQ(info.totalBlocks, 64 * kMiB / (255 * 63 * 4096) * 255); // one whole cylinder
}

TEST(GeometryTest, ImageFileAnswersLikeADisk) {
    ImageFile image(64 * kMiB);
    ASSERT_TRUE(image.ok());
    DiskGeometryInfo info;
    ASSERT_TRUE(GetDiskGeometryInfo(image.path(), info));
    EXPECT_EQ(info.totalSectors, 8u * 255 * 63);
    EXPECT_EQ(info.sectorSize, 512u);
}

TEST(GeometryTest, CountsBeyondThirtyTwoBitsAreKept) {
    // 3 TiB: more than 2^32 sectors, as large cards and disks have.
    ImageFile image(3ull << 40);
    ASSERT_TRUE(image.ok());
    // 401024 cylinders, which make 6442450560 sectors. A 32-bit count would wrap to 2147483264,
    // and the comparison with 0xFFFFFFFF would fail.
    const std::uint64_t cylinders = (3ull << 40) / kCylinderBytes;
    for (const bool selected : {false, true}) {
        DiskGeometryInfo info;
        ASSERT_TRUE(selected ? GetSelectedDriveGeometry(image.path(), info)
                             : GetDiskGeometryInfo(image.path(), info));
        EXPECT_GT(info.totalSectors, 0xFFFFFFFFull);
        EXPECT_EQ(info.totalSectors, cylinders * 255 * 63);
        EXPECT_EQ(info.totalBlocks, cylinders * 255);
    }
}

// Covers a missing path, a character device, a directory and a file of zero length. The same
// record goes through both calls, so the first one must not have touched it either.
TEST(GeometryTest, FailuresLeaveTheRecordUntouched) {
    ImageFile empty(0);
    ASSERT_TRUE(empty.ok());
    for (const std::string& path : {std::string("/nonexistent/quilvorn"), std::string("/dev/null"),
                                    std::string("/tmp"), empty.path()}) {
        SCOPED_TRACE(path);
        DiskGeometryInfo info = kSentinel;
        EXPECT_FALSE(GetDiskGeometryInfo(path, info));
        EXPECT_TRUE(unchanged(info));
        EXPECT_FALSE(GetSelectedDriveGeometry(path, info));
        EXPECT_TRUE(unchanged(info));
        EXPECT_EQ(ProbeAddressableSize(path, {0}), 0u);
    }
    DiskGeometryInfo info = kSentinel;
    EXPECT_FALSE(GetSelectedDriveGeometry("", info));
    EXPECT_TRUE(unchanged(info));
}

TEST(PhysicalDriveNumberTest, PartitionsMapToTheirDisk) {
    std::string whyNot;
    auto loop = LoopDevice::create(64 * kMiB, &whyNot);
    QUILVORN_SKIP_UNLESS(loop, whyNot);
    const auto partition = testing::addWholePartition(*loop, 64 * kMiB, &whyNot);
    QUILVORN_SKIP_UNLESS(partition, whyNot);

    struct stat disk {};
    ASSERT_EQ(::stat(loop->devicePath().c_str(), &disk), 0);
    EXPECT_EQ(GetPhysicalDriveNumber(loop->devicePath()), static_cast<std::int64_t>(disk.st_rdev));
    // The partition node has a device number of its own; getting the disk's number back proves the
    // mapping.
    EXPECT_EQ(GetPhysicalDriveNumber(*partition), static_cast<std::int64_t>(disk.st_rdev));
}

// The same lookup through a fixture tree, for kernels that read no partition tables.
TEST(PhysicalDriveNumberTest, PartitionNumbersLeadToTheirDiskInSysfs) {
    // The tree numbers sdb as 8:0 and its partitions as 8:1 and 8:2, which the makedev calls below
    // rely on.
    testing::SysfsTree tree({{"sdb", "usb", true, 2048, "A", "B", {"sdb1", "sdb2"}, {}}});
    const auto sys = tree.roots().sys;
    const dev_t disk = makedev(8, 0);
    EXPECT_EQ(sysfs::wholeDiskOf(makedev(8, 2), sys), disk);
    EXPECT_EQ(sysfs::wholeDiskOf(disk, sys), disk);
    EXPECT_EQ(sysfs::wholeDiskOf(makedev(9, 9), sys), makedev(9, 9)); // unknown: itself
    auto partitions = sysfs::partitionsOf(sys / "block" / "sdb");
    // Directory entries come in no fixed order, so they are sorted before the comparison.
    std::sort(partitions.begin(), partitions.end());
    EXPECT_EQ(partitions, (std::vector<dev_t>{makedev(8, 1), makedev(8, 2)}));
}

TEST(PhysicalDriveNumberTest, NoDeviceGivesMinusOne) {
    EXPECT_EQ(GetPhysicalDriveNumber(""), -1);
    EXPECT_EQ(GetPhysicalDriveNumber("/nonexistent/quilvorn"), -1);
    EXPECT_EQ(GetPhysicalDriveNumber("/dev/null"), -1);
    EXPECT_EQ(GetPhysicalDriveNumber("/tmp"), -1);
    ImageFile image(kMiB);
    // An image file has no number known beforehand, so the test only asks that it is not the -1 of
    // a failure.
    EXPECT_GE(GetPhysicalDriveNumber(image.path()), 0);
}

// Restores an environment variable after the test changed it.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : m_name(name) {
        if (const char* old = std::getenv(name)) {
            // Copied at once, because the setenv or unsetenv below may invalidate the pointer
            // getenv returned.
            m_old = old;
        }
        if (value != nullptr) {
            ::setenv(name, value, 1);
        } else {
            ::unsetenv(name);
        }
    }
    ~ScopedEnv() {
        // An empty optional means the variable was not set before, so it is removed again rather
        // than set to an empty text.
        if (m_old) {
            ::setenv(m_name, m_old->c_str(), 1);
        } else {
            ::unsetenv(m_name);
        }
    }

private:
    // Only the pointer is kept, so the name must outlive the object; a string literal does.
    const char* m_name;
    std::optional<std::string> m_old;
};

TEST(AppDirectoryTest, FollowsTheConfigurationBaseAndIsCreated) {
    std::string base = "/tmp/quilvorn-config-XXXXXX";
    ASSERT_NE(::mkdtemp(base.data()), nullptr);
    {
        // The inner scope restores the variable before the next part sets up its own environment.
        ScopedEnv xdg("XDG_CONFIG_HOME", base.c_str());
        const auto dir = GetAppDirectory();
        EXPECT_EQ(dir.string(), base + "/quilvorn/");
        EXPECT_TRUE(fs::is_directory(dir));
    }
    {
        // Without XDG_CONFIG_HOME, or with a relative one that the base directory rules ignore.
        ScopedEnv home("HOME", base.c_str());
        // The cast gives both list elements the same type, without which the loop's list could not
        // be deduced.
        for (const char* xdgValue : {static_cast<const char*>(nullptr), "relative/dir"}) {
            ScopedEnv xdg("XDG_CONFIG_HOME", xdgValue);
            const auto dir = GetAppDirectory();
            EXPECT_EQ(dir.string(), base + "/.config/quilvorn/");
            EXPECT_TRUE(fs::is_directory(dir));
        }
    }
    // Runs after the scopes have ended, when the environment no longer points into this directory.
    fs::remove_all(base);
}

} // namespace
} // namespace quilvorn::storage
