#include "loop_options.h"
#include "run_tool.h"
#include "storage/mounts.h"
#include "storage/raw_device.h"
#include "storage/units.h"
#include "support/sysfs_tree.h"

#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>

namespace quilvorn::storage {
namespace {

namespace fs = std::filesystem;
using testing::LoopDevice;

// Mount points made for a test; whatever is still mounted comes off at the end, also when
// the test failed half-way.
class MountPoints {
public:
    ~MountPoints() {
        for (auto it = m_dirs.rbegin(); it != m_dirs.rend(); ++it) {
            ::umount2(it->c_str(), MNT_DETACH);
            ::rmdir(it->c_str());
        }
    }
    std::string make(const std::string& pattern) {
        std::string dir = "/tmp/" + pattern + "XXXXXX";
        if (::mkdtemp(dir.data()) == nullptr) {
            return {};
        }
        m_dirs.push_back(dir);
        return dir;
    }
    // A mount point made by the test itself, inside one made before it.
    void adopt(const std::string& dir) { m_dirs.push_back(dir); }

private:
    std::vector<std::string> m_dirs;
};

std::uint64_t devOf(const std::string& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st.st_rdev;
}

std::string majorMinor(std::uint64_t dev, unsigned minorOffset = 0) {
    return std::to_string(::major(dev)) + ":" + std::to_string(::minor(dev) + minorOffset);
}

// mountinfo as the kernel writes it, over a fixture sysfs in which a real node has two
// partitions: the partitions, the whole disk, a file system known only by its source, escapes.
TEST(MountsTest, MatchesTheDiskAndItsPartitionsInMountinfo) {
    std::string whyNot;
    auto loop = LoopDevice::create(8 * kMiB, &whyNot);
    QUILVORN_SKIP_UNLESS(loop, whyNot);
    testing::SysfsTree tree(
        {{"sdx", "usb", true, 16384, "Test", "Stick", {"sdx1", "sdx2"}, loop->devicePath()}});
    const auto disk = devOf(loop->devicePath());

    const auto mountinfo = tree.root() / "mountinfo";
    std::ofstream(mountinfo)
        << "22 1 254:0 / / rw,relatime shared:1 - ext4 /dev/vda rw\n"
        << "40 22 " << majorMinor(disk, 1)
        << " / /media/my\\040card rw,nosuid shared:5 - vfat /dev/sdx1 rw,fmask=0022\n"
        << "41 22 " << majorMinor(disk, 2) << " / /media/tab\\011and\\134slash rw - ext4 "
        << "/dev/sdx2 rw\n"
        << "42 22 0:45 / /mnt/pool rw - btrfs " << loop->devicePath() << " rw\n"
        << "43 22 " << majorMinor(disk) << " /sub /mnt/whole rw master:3 - ext4 /dev/sdx rw\n"
        << "not a mountinfo line\n"
        << "44 22 " << majorMinor(disk, 3) << " / /media/other rw - ext4 /dev/sdy rw\n"
        << "45 22 0:46 / /run/user rw - tmpfs tmpfs rw\n";

    const MountRoots roots{mountinfo, tree.roots().sys};
    const auto viaLink = (tree.roots().dev / "sdx").string();
    const auto mounted = MountedFilesystemsOf(viaLink, roots);
    ASSERT_EQ(mounted.size(), 4u);
    EXPECT_EQ(mounted[0].mountPoint, "/media/my card");
    EXPECT_EQ(mounted[0].fsType, "vfat");
    EXPECT_EQ(mounted[0].source, "/dev/sdx1");
    EXPECT_EQ(mounted[1].mountPoint, "/media/tab\tand\\slash");
    EXPECT_EQ(mounted[2].mountPoint, "/mnt/pool");
    EXPECT_EQ(mounted[3].mountPoint, "/mnt/whole");

    const auto usage = MountedSpaceOf(viaLink, roots);
    EXPECT_EQ(usage.mountedCount, 4u);

    EXPECT_TRUE(MountedFilesystemsOf("/nonexistent/quilvorn", roots).empty());
    EXPECT_TRUE(MountedFilesystemsOf(mountinfo.string(), roots).empty()); // no block device
}

TEST(MountsTest, MountedExt4IsListedBusyAndUnmounted) {
    std::string whyNot;
    auto loop = LoopDevice::create(64 * kMiB, &whyNot);
    QUILVORN_SKIP_UNLESS(loop, whyNot);
    const auto& dev = loop->devicePath();
    EXPECT_FALSE(HasFilesystem(dev));
    const auto mkfs = testing::runTool({"mkfs.ext4", "-q", "-F", dev});
    ASSERT_EQ(mkfs.exitCode, 0) << mkfs.output;
    EXPECT_TRUE(HasFilesystem(dev));

    MountPoints points;
    const auto dir = points.make("quilvorn mount ");
    const auto bind = points.make("quilvorn-bind-");
    ASSERT_FALSE(dir.empty());
    ASSERT_EQ(::mount(dev.c_str(), dir.c_str(), "ext4", 0, nullptr), 0) << std::strerror(errno);

    auto mounted = MountedFilesystemsOf(dev);
    ASSERT_EQ(mounted.size(), 1u);
    EXPECT_EQ(mounted[0].mountPoint, dir);
    EXPECT_EQ(mounted[0].fsType, "ext4");
    EXPECT_EQ(mounted[0].source, dev);
    struct statvfs vfs {};
    ASSERT_EQ(::statvfs(dir.c_str(), &vfs), 0);
    EXPECT_EQ(mounted[0].totalBytes, static_cast<std::uint64_t>(vfs.f_blocks) * vfs.f_frsize);
    EXPECT_EQ(mounted[0].freeBytes, static_cast<std::uint64_t>(vfs.f_bfree) * vfs.f_frsize);
    EXPECT_GT(mounted[0].totalBytes, 50 * kMiB);
    EXPECT_LE(mounted[0].totalBytes, 64 * kMiB);
    EXPECT_LE(mounted[0].availableBytes, mounted[0].freeBytes);

    // The same file system at a second place is one more mount, not more space.
    ASSERT_EQ(::mount(dir.c_str(), bind.c_str(), nullptr, MS_BIND, nullptr), 0);
    EXPECT_EQ(MountedFilesystemsOf(dev).size(), 2u);
    const auto usage = MountedSpaceOf(dev);
    EXPECT_EQ(usage.mountedCount, 1u);
    EXPECT_EQ(usage.totalBytes, mounted[0].totalBytes);

    auto busy = RawDevice::open(dev, AccessMode::ReadWrite);
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error().code, EBUSY);

    // A file held open keeps its mount busy: the unmount stops there and says why.
    {
        storage::UniqueFd held(::open((dir + "/held").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600));
        ASSERT_TRUE(held);
        const auto refused = UnmountAll(dev);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().code, EBUSY);
        EXPECT_EQ(refused.error().op, IoOp::Unmount);
        EXPECT_EQ(MountedFilesystemsOf(dev).size(), 1u); // the bind mount came off first
    }

    ASSERT_TRUE(UnmountAll(dev));
    EXPECT_TRUE(MountedFilesystemsOf(dev).empty());
    EXPECT_EQ(MountedSpaceOf(dev).mountedCount, 0u);
    EXPECT_TRUE(RawDevice::open(dev, AccessMode::ReadWrite));
    EXPECT_TRUE(UnmountAll(dev)); // nothing left to do is no failure
}

// What UnmountAll took off comes back where it was, as it was: the same options of the mount
// and of the file system, a bind mount of a directory of it, the files, and a mount point
// that went away with the mount (as a desktop mounter removes its own).
TEST(MountsTest, MountAgainRestoresWhatWasUnmounted) {
    std::string whyNot;
    auto loop = LoopDevice::create(32 * kMiB, &whyNot);
    QUILVORN_SKIP_UNLESS(loop, whyNot);
    const auto& dev = loop->devicePath();
    const auto mkfs = testing::runTool({"mkfs.ext4", "-q", "-F", dev});
    ASSERT_EQ(mkfs.exitCode, 0) << mkfs.output;

    MountPoints points;
    const auto dir = points.make("quilvorn again ");
    const auto bind = points.make("quilvorn-again-bind-");
    const auto parent = points.make("quilvorn-again-parent-");
    ASSERT_FALSE(parent.empty());
    const auto vanishing = parent + "/card";
    ASSERT_EQ(::mkdir(vanishing.c_str(), 0755), 0);
    points.adopt(vanishing);
    ASSERT_EQ(::mount(dev.c_str(), dir.c_str(), "ext4", MS_NOSUID | MS_NODEV | MS_NOATIME,
                      "errors=remount-ro"),
              0)
        << std::strerror(errno);
    fs::create_directory(dir + "/photos");
    std::ofstream(dir + "/photos/one.jpg") << "picture";
    ASSERT_EQ(::mount((dir + "/photos").c_str(), bind.c_str(), nullptr, MS_BIND, nullptr), 0);
    ASSERT_EQ(::mount(dev.c_str(), vanishing.c_str(), "ext4", MS_NOEXEC, nullptr), 0)
        << std::strerror(errno);

    const auto before = MountedFilesystemsOf(dev);
    ASSERT_EQ(before.size(), 3u);
    EXPECT_EQ(before[0].root, "/");
    EXPECT_NE(before[0].mountOptions.find("nosuid"), std::string::npos);
    EXPECT_NE(before[0].superOptions.find("errors=remount-ro"), std::string::npos);
    EXPECT_EQ(before[1].root, "/photos");
    ASSERT_TRUE(UnmountAll(dev));
    ASSERT_EQ(::rmdir(vanishing.c_str()), 0);

    std::vector<MountedFilesystem> again;
    for (const auto& filesystem : before) {
        ASSERT_TRUE(MountAgain(filesystem, again)) << filesystem.mountPoint;
        again.push_back(filesystem);
    }
    const auto after = MountedFilesystemsOf(dev);
    ASSERT_EQ(after.size(), before.size());
    for (std::size_t i = 0; i < before.size(); ++i) {
        EXPECT_EQ(after[i].mountPoint, before[i].mountPoint);
        EXPECT_EQ(after[i].root, before[i].root);
        EXPECT_EQ(after[i].fsType, "ext4");
        EXPECT_EQ(after[i].mountOptions, before[i].mountOptions);
        EXPECT_EQ(after[i].superOptions, before[i].superOptions);
    }
    std::string text;
    std::ifstream(bind + "/one.jpg") >> text;
    EXPECT_EQ(text, "picture");

    // A bind mount without the whole file system mounted before it has nothing to bind.
    ASSERT_TRUE(UnmountAll(dev));
    const auto lonely = MountAgain(before[1]);
    ASSERT_FALSE(lonely);
    EXPECT_EQ(lonely.error().op, IoOp::Mount);
    EXPECT_TRUE(MountedFilesystemsOf(dev).empty());
}

TEST(MountsTest, PartitionTableCountsAsSomethingWritten) {
    std::string name = "/tmp/quilvorn-image-XXXXXX";
    const int fd = ::mkstemp(name.data());
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, 16 * kMiB), 0);
    EXPECT_FALSE(HasFilesystem(name));
    unsigned char mbr[512] = {};
    mbr[446 + 4] = 0x0c; // FAT32 LBA
    const std::uint32_t start = 2048;
    const std::uint32_t count = 16 * 2048 - 2048;
    std::memcpy(mbr + 446 + 8, &start, 4);
    std::memcpy(mbr + 446 + 12, &count, 4);
    mbr[510] = 0x55;
    mbr[511] = 0xAA;
    ASSERT_EQ(::pwrite(fd, mbr, sizeof mbr, 0), 512);
    ::close(fd);
    EXPECT_TRUE(HasFilesystem(name));
    ::unlink(name.c_str());
    EXPECT_FALSE(HasFilesystem(name));
}

} // namespace
} // namespace quilvorn::storage
