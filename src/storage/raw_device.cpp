/*
 * Opens a disk or an image file and moves data at byte offsets through its descriptor. Opening
 * settles the kind, size and sector size once, and writes later rely on that kind and size to make
 * an image end where a disk would. Failures go back to the caller as a Result that names the
 * operation.
 */
#include "raw_device.h"

#include "direct_io.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quilvorn::storage {

Result<RawDevice> RawDevice::open(const std::string& path, AccessMode mode, bool exclusive) {
    int flags = (mode == AccessMode::ReadWrite ? O_RDWR : O_RDONLY) | O_CLOEXEC;
    if (exclusive) {
        flags |= O_EXCL;
    }
    auto opened = OpenDirect(path, flags);
    if (!opened) {
        return tl::unexpected(opened.error());
    }
    RawDevice dev;
    dev.m_path = path;
    dev.m_direct = opened->direct;
    // dev owns the descriptor from here on, so the early returns below close it.
    dev.m_fd = std::move(opened->fd);
    const int fd = dev.m_fd.get();

    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        return fail(errno, IoOp::Query);
    }
    // fstat gives st_size 0 for a block device, so its size has to come from the kernel by ioctl.
    if (S_ISBLK(st.st_mode)) {
        dev.m_blockDevice = true;
        std::uint64_t size = 0;
        if (::ioctl(fd, BLKGETSIZE64, &size) != 0) {
            return fail(errno, IoOp::Query);
        }
        int logical = 0;
        if (::ioctl(fd, BLKSSZGET, &logical) != 0) {
            return fail(errno, IoOp::Query);
        }
        dev.m_sizeBytes = size;
        dev.m_sectorSize = static_cast<std::uint32_t>(logical);
    } else if (S_ISREG(st.st_mode)) {
        dev.m_sizeBytes = static_cast<std::uint64_t>(st.st_size);
        dev.m_sectorSize = 512;
    } else {
        return fail(ENOTBLK, IoOp::Open);
    }
    return dev;
}

// Asks afresh and leaves m_sizeBytes alone, so writeAt still stops an image at the size it had
// when opened.
Result<std::uint64_t> RawDevice::querySizeBytes() {
    if (m_blockDevice) {
        std::uint64_t size = 0;
        if (::ioctl(m_fd.get(), BLKGETSIZE64, &size) != 0) {
            return fail(errno, IoOp::Query);
        }
        return size;
    }
    struct stat st {};
    if (::fstat(m_fd.get(), &st) != 0) {
        return fail(errno, IoOp::Query);
    }
    return static_cast<std::uint64_t>(st.st_size);
}

Result<std::size_t> RawDevice::readAt(std::uint64_t offset, std::span<std::byte> buffer) {
    return ReadFullyAt(m_fd.get(), offset, buffer);
}

Result<std::size_t> RawDevice::writeAt(std::uint64_t offset, std::span<const std::byte> buffer) {
    std::size_t length = buffer.size();
    // The inner min keeps the subtraction from wrapping when offset is past the end; length is
    // then 0. In an image of 4096 bytes, 1024 bytes at 3584 are cut to 512, and the call fails
    // with ENOSPC at 4096.
    if (!m_blockDevice) {
        // An image file would grow: stop where a disk of its size ends.
        length = static_cast<std::size_t>(
            std::min<std::uint64_t>(length, m_sizeBytes - std::min(offset, m_sizeBytes)));
    }
    auto moved = WriteFullyAt(m_fd.get(), offset, buffer.first(length));
    if (moved && *moved < buffer.size()) {
        // A write that stops short is past the end of the medium.
        return fail(ENOSPC, IoOp::Write, offset + *moved);
    }
    return moved;
}

DeviceOpener RawDeviceOpener(std::string path) {
    return [path = std::move(path)](AccessMode mode) -> Result<std::unique_ptr<BlockDevice>> {
        auto device = RawDevice::open(path, mode);
        if (!device) {
            return tl::unexpected(device.error());
        }
        return std::make_unique<RawDevice>(std::move(*device));
    };
}

} // namespace quilvorn::storage
