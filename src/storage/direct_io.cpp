/*
 * Opens files and devices for transfers past the page cache and moves whole buffers at explicit
 * offsets. OpenDirect hands out the descriptor, whose number the caller passes on to ReadFullyAt
 * or WriteFullyAt. Both wrap pread or pwrite in a lambda for the shared transferAll loop, so they
 * neither use nor move the descriptor's file position.
 */
#include "direct_io.h"

#include "device_access.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace quilvorn::storage {

namespace {

template <class Call>
Result<std::size_t> transferAll(Call call, std::uint64_t offset, std::size_t length, IoOp op) {
    std::size_t done = 0;
    while (done < length) {
        // Buffer and medium advance together: if 4096 of 16384 bytes at offset 65536 have moved,
        // the next call asks for 12288 bytes at 69632.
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

Result<DirectFd> OpenDirect(const std::filesystem::path& path, int flags, mode_t mode) {
    DirectFd opened;
    auto fd = OpenDevice(path, flags & ~O_DIRECT, mode);
    if (!fd) {
        return tl::unexpected(fd.error());
    }
    opened.fd = std::move(*fd);
    const int status = ::fcntl(opened.fd.get(), F_GETFL);
    if (status < 0) {
        return fail(errno, IoOp::Open);
    }
    // F_SETFL replaces the status flags, so the ones just read must be passed along.
    if (::fcntl(opened.fd.get(), F_SETFL, status | O_DIRECT) == 0) {
        opened.direct = true;
    } else if (errno != EINVAL) {
        return fail(errno, IoOp::Open);
    }
    return opened;
}

Result<std::size_t> ReadFullyAt(int fd, std::uint64_t offset, std::span<std::byte> buffer) {
    return transferAll(
        [&](std::size_t done, off_t at) {
            return ::pread(fd, buffer.data() + done, buffer.size() - done, at);
        },
        offset, buffer.size(), IoOp::Read);
}

Result<std::size_t> WriteFullyAt(int fd, std::uint64_t offset, std::span<const std::byte> buffer) {
    return transferAll(
        [&](std::size_t done, off_t at) {
            return ::pwrite(fd, buffer.data() + done, buffer.size() - done, at);
        },
        offset, buffer.size(), IoOp::Write);
}

} // namespace quilvorn::storage
