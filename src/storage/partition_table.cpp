#include "storage/partition_table.h"

#include "storage/aligned_buffer.h"
#include "storage/raw_device.h"
#include "storage/sysfs.h"
#include "storage/units.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <linux/blkpg.h>
#include <linux/fs.h>
#include <random>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace quilvorn::storage {

namespace {

constexpr std::size_t kEntry = 446;

void put32(std::byte* at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        at[i] = static_cast<std::byte>(value >> (8 * i));
    }
}

// The DOS table with the one partition, and a cleared sector after it, written through.
Status writeTable(RawDevice& device, const SinglePartition& partition, FilesystemKind kind) {
    const std::uint32_t sector = device.sectorSize();
    AlignedBuffer table(2 * std::max<std::size_t>(sector, 512),
                        std::max<std::size_t>(AlignedBuffer::kDefaultAlignment, sector));
    std::byte* mbr = table.span().data();
    std::fill(table.span().begin(), table.span().end(), std::byte{0});
    put32(mbr + 440, static_cast<std::uint32_t>(std::random_device{}()));
    std::byte* entry = mbr + kEntry;
    // Addresses by LBA only; the CHS fields say so (all ones).
    entry[1] = entry[2] = entry[3] = std::byte{0xFF};
    entry[4] = std::byte{kind == FilesystemKind::ExFat ? std::uint8_t{0x07} : std::uint8_t{0x0C}};
    entry[5] = entry[6] = entry[7] = std::byte{0xFF};
    put32(entry + 8, static_cast<std::uint32_t>(partition.firstByte / sector));
    put32(entry + 12, static_cast<std::uint32_t>(partition.bytes / sector));
    mbr[510] = std::byte{0x55};
    mbr[511] = std::byte{0xAA};
    const auto written = device.writeAt(0, table.span());
    if (!written) {
        return tl::unexpected(written.error());
    }
    if (::fsync(device.fd()) != 0) {
        return fail(errno, IoOp::Write);
    }
    return {};
}

// Whether the kernel's partition at node spans exactly the partition written.
bool kernelShows(const std::string& node, const SinglePartition& partition) {
    struct stat st {};
    if (::stat(node.c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) {
        return false;
    }
    const auto dir = sysfs::blockDirectoryOf(st.st_rdev);
    const auto start = dir ? sysfs::readNumber(*dir / "start") : std::nullopt;
    const auto size = dir ? sysfs::readNumber(*dir / "size") : std::nullopt;
    return start && size && *start * 512 == partition.firstByte && *size * 512 == partition.bytes;
}

// Tells the kernel of the partition itself, as partition tools do where it does not read the
// table on its own (a kernel built without the DOS table reader).
bool addToKernel(int fd, const SinglePartition& partition) {
    blkpg_partition entry{};
    entry.start = static_cast<long long>(partition.firstByte);
    entry.length = static_cast<long long>(partition.bytes);
    entry.pno = 1;
    blkpg_ioctl_arg request{};
    request.op = BLKPG_ADD_PARTITION;
    request.datalen = sizeof entry;
    request.data = &entry;
    return ::ioctl(fd, BLKPG, &request) == 0;
}

// An exclusive BSD lock on the whole disk, on a read-only descriptor of its own: while it is
// held, udev neither re-reads the table (which drops and makes the partition's node again) nor
// probes the disk. udev's own probes hold the lock shared for a moment, so it is tried for a
// while; an empty descriptor when it cannot be had.
UniqueFd lockDisk(const std::string& disk) {
    UniqueFd fd(::open(disk.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    for (int attempt = 0; fd && attempt < 100; ++attempt) {
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) {
            return fd;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return {};
}

} // namespace

std::string FirstPartitionNode(const std::string& devicePath) {
    // Partition nodes are named after the disk's own node, not after a link to it such as
    // /dev/disk/by-id/usb-...
    std::error_code ec;
    const auto resolved = std::filesystem::canonical(devicePath, ec);
    const std::string disk = ec ? devicePath : resolved.string();
    const bool digit = !disk.empty() && std::isdigit(static_cast<unsigned char>(disk.back()));
    return disk + (digit ? "p1" : "1");
}

Result<SinglePartition> WriteSinglePartition(const std::string& devicePath,
                                             std::uint64_t limitBytes, FilesystemKind kind) {
    SinglePartition partition;
    std::string node;
    {
        auto device = RawDevice::open(devicePath, AccessMode::ReadWrite);
        if (!device) {
            return tl::unexpected(device.error());
        }
        const std::uint32_t sector = device->sectorSize();
        const std::uint64_t end = std::min(limitBytes, device->sizeBytes()) / kMiB * kMiB;
        if (end < 2 * kMiB || sector == 0 || kMiB % sector != 0) {
            return fail(EINVAL, IoOp::Write);
        }
        partition.firstByte = kMiB;
        partition.bytes = end - kMiB;
        if (auto written = writeTable(*device, partition, kind); !written) {
            return tl::unexpected(written.error());
        }
        if (!device->isBlockDevice()) {
            return partition; // a disk image has no partition nodes
        }
        std::error_code ec;
        const std::string disk = std::filesystem::canonical(devicePath, ec).string();
        if (ec) {
            return partition;
        }
        node = FirstPartitionNode(disk);
        // A re-read drops the old partitions; where the kernel found no partition 1 in the new
        // table, it is told of it. Both need CAP_SYS_ADMIN.
        if (::ioctl(device->fd(), BLKRRPART) == 0) {
            if (kernelShows(node, partition) ||
                (addToKernel(device->fd(), partition) && kernelShows(node, partition))) {
                partition.node = node;
                partition.diskLock = lockDisk(disk); // before the writing descriptor closes
            }
            return partition;
        }
        if (errno != EACCES && errno != EPERM) {
            return partition; // a disk that takes no partitions, or one in use
        }
    }
    // Without those rights the system's own re-read, on the close of a descriptor that wrote
    // to the disk, makes the node a moment later.
    for (int wait = 0; wait < 50; ++wait) {
        if (kernelShows(node, partition)) {
            partition.node = node;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return partition;
}

} // namespace quilvorn::storage
