// One partition over what a card really stores, written to loop devices: the kernel shows
// exactly the new partition (the old ones gone), whether or not it reads DOS tables itself; the
// disk stays locked against udev's re-read until the caller lets go; a disk that takes no
// partitions gets its table and no node.

#include "storage/partition_table.h"
#include "storage/sysfs.h"
#include "storage/unique_fd.h"
#include "storage/units.h"
#include "support/simulated_media.h"

#include <array>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>

namespace quilvorn::storage {
namespace {

using testing::LoopDevice;

// The kernel's [start, end) of a partition node in bytes; nullopt when it shows none.
std::optional<std::pair<std::uint64_t, std::uint64_t>> kernelSpan(const std::string& node) {
    struct stat st {};
    if (::stat(node.c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) {
        return std::nullopt;
    }
    const auto dir = sysfs::blockDirectoryOf(st.st_rdev);
    const auto start = dir ? sysfs::readNumber(*dir / "start") : std::nullopt;
    const auto size = dir ? sysfs::readNumber(*dir / "size") : std::nullopt;
    if (!start || !size) {
        return std::nullopt;
    }
    return std::make_pair(*start * 512, (*start + *size) * 512);
}

// Whether another process could take udev's lock on the disk now.
bool diskLockFree(const std::string& disk) {
    UniqueFd fd(::open(disk.c_str(), O_RDONLY | O_CLOEXEC));
    return fd && ::flock(fd.get(), LOCK_EX | LOCK_NB) == 0;
}

TEST(PartitionTableDeviceTest, TheKernelShowsExactlyTheNewPartition) {
    struct Old {
        int number;
        std::uint64_t start;
        std::uint64_t length;
    };
    struct Case {
        const char* name;
        std::vector<Old> old; // partitions of an earlier table
        std::uint64_t limit;
    };
    const std::array<Case, 3> cases{{
        {"blank card", {}, 20 * kMiB + 300 * 1024},
        {"an old first partition larger than the new one", {{1, kMiB, 40 * kMiB}}, 24 * kMiB},
        {"an old second partition", {{1, kMiB, 8 * kMiB}, {2, 9 * kMiB, 30 * kMiB}}, 16 * kMiB},
    }};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string why;
        auto loop = LoopDevice::create(48 * kMiB, &why);
        QUILVORN_SKIP_UNLESS(loop, why);
        ASSERT_EQ(loop->takePartitions(), "");
        for (const Old& old : c.old) {
            ASSERT_TRUE(loop->addPartition(old.number, old.start, old.length, &why)) << why;
        }

        auto written = WriteSinglePartition(loop->devicePath(), c.limit, FilesystemKind::Fat32);

        ASSERT_TRUE(written) << written.error().message();
        const std::string node = loop->devicePath() + "p1";
        EXPECT_EQ(written->node, node);
        const auto span = kernelSpan(node);
        ASSERT_TRUE(span);
        EXPECT_EQ(span->first, kMiB);
        EXPECT_EQ(span->second, c.limit / kMiB * kMiB);
        EXPECT_FALSE(kernelSpan(loop->devicePath() + "p2"));
        EXPECT_FALSE(diskLockFree(loop->devicePath()));
        written->diskLock.reset();
        EXPECT_TRUE(diskLockFree(loop->devicePath()));
    }
}

TEST(PartitionTableDeviceTest, ADiskWithoutPartitionsGetsTheTableAndNoNode) {
    std::string why;
    auto loop = LoopDevice::create(16 * kMiB, &why);
    QUILVORN_SKIP_UNLESS(loop, why);

    const auto written = WriteSinglePartition(loop->devicePath(), 8 * kMiB, FilesystemKind::Fat32);

    ASSERT_TRUE(written) << written.error().message();
    EXPECT_EQ(written->bytes, 7 * kMiB);
    EXPECT_EQ(written->node, "");
    EXPECT_FALSE(written->diskLock);
    EXPECT_TRUE(diskLockFree(loop->devicePath()));
}

} // namespace
} // namespace quilvorn::storage
