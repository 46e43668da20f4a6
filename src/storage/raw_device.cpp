#include "raw_device.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quilvorn::storage {

namespace {

// One helper for short transfers and EINTR: loops until the whole span moved, the medium
// ends (0 bytes) or a call fails.
template <class Call>
Result<std::size_t> transferAll(Call call, std::uint64_t offset, std::size_t length, IoOp op) {
    std::size_t done = 0;
    while (done < length) {
        const ssize_t n = call(done, static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return fail(errno, op, offset + done);
        }
        if (n == 0) {
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    return done;
}

} // namespace

Result<RawDevice> RawDevice::open(const std::string& path, AccessMode mode, bool exclusive) {
    int flags = (mode == AccessMode::ReadWrite ? O_RDWR : O_RDONLY) | O_CLOEXEC;
    if (exclusive) {
        flags |= O_EXCL;
    }
    RawDevice dev;
    dev.m_path = path;
    int fd = ::open(path.c_str(), flags | O_DIRECT);
    dev.m_direct = fd >= 0;
    if (fd < 0 && errno == EINVAL) {
        // tmpfs and some FUSE files refuse O_DIRECT: keep working, buffered.
        fd = ::open(path.c_str(), flags);
    }
    if (fd < 0) {
        return fail(errno, IoOp::Open);
    }
    dev.m_fd.reset(fd);

    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        return fail(errno, IoOp::Query);
    }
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

Result<std::size_t> RawDevice::readAt(std::uint64_t offset, std::span<std::byte> buffer) {
    const int fd = m_fd.get();
    return transferAll(
        [&](std::size_t done, off_t at) {
            return ::pread(fd, buffer.data() + done, buffer.size() - done, at);
        },
        offset, buffer.size(), IoOp::Read);
}

Result<std::size_t> RawDevice::writeAt(std::uint64_t offset, std::span<const std::byte> buffer) {
    const int fd = m_fd.get();
    std::size_t length = buffer.size();
    if (!m_blockDevice) {
        // An image file would grow: stop where a disk of its size ends.
        length = static_cast<std::size_t>(
            std::min<std::uint64_t>(length, m_sizeBytes - std::min(offset, m_sizeBytes)));
    }
    auto moved =
        transferAll([&](std::size_t done,
                        off_t at) { return ::pwrite(fd, buffer.data() + done, length - done, at); },
                    offset, length, IoOp::Write);
    if (moved && *moved < buffer.size()) {
        // A write that stops short is past the end of the medium.
        return fail(ENOSPC, IoOp::Write, offset + *moved);
    }
    return moved;
}

} // namespace quilvorn::storage
