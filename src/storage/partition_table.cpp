#include "storage/partition_table.h"

#include "storage/aligned_buffer.h"
#include "storage/raw_device.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <linux/fs.h>
#include <random>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace quilvorn::storage {

namespace {

constexpr std::uint64_t kMiB = 1024 * 1024;
constexpr std::size_t kEntry = 446;

void put32(std::byte* at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        at[i] = static_cast<std::byte>(value >> (8 * i));
    }
}

bool nodeExists(const std::string& node) {
    struct stat st {};
    return ::stat(node.c_str(), &st) == 0 && S_ISBLK(st.st_mode);
}

} // namespace

std::string FirstPartitionNode(const std::string& devicePath) {
    const bool digit =
        !devicePath.empty() && std::isdigit(static_cast<unsigned char>(devicePath.back()));
    return devicePath + (digit ? "p1" : "1");
}

Result<SinglePartition> WriteSinglePartition(const std::string& devicePath,
                                             std::uint64_t limitBytes, FilesystemKind kind) {
    auto device = RawDevice::open(devicePath, AccessMode::ReadWrite);
    if (!device) {
        return tl::unexpected(device.error());
    }
    const std::uint32_t sector = device->sectorSize();
    const std::uint64_t end = std::min(limitBytes, device->sizeBytes()) / kMiB * kMiB;
    if (end < 2 * kMiB || sector == 0 || kMiB % sector != 0) {
        return fail(EINVAL, IoOp::Write);
    }
    SinglePartition partition;
    partition.firstByte = kMiB;
    partition.bytes = end - kMiB;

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
    const auto written = device->writeAt(0, table.span());
    if (!written) {
        return tl::unexpected(written.error());
    }
    if (::fsync(device->fd()) != 0) {
        return fail(errno, IoOp::Write);
    }
    if (!device->isBlockDevice()) {
        return partition; // a disk image has no partition nodes
    }
    // The kernel reads the table when asked; udev makes the node a moment later.
    if (::ioctl(device->fd(), BLKRRPART) != 0) {
        return partition;
    }
    const std::string node = FirstPartitionNode(devicePath);
    for (int wait = 0; wait < 50 && !nodeExists(node); ++wait) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (nodeExists(node)) {
        partition.node = node;
    }
    return partition;
}

} // namespace quilvorn::storage
