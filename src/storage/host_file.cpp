/*
 * Replaces host files whole and writes buffers to descriptors until nothing is left. SaveHostFile
 * creates a temporary file beside the target, lets the callback fill it and commits it; the old
 * target stays in place until the rename. A ReplacingFile owns the descriptor and the temporary
 * name, and an empty name tells commit and the destructor that nothing is left to do.
 */
#include "host_file.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace quilvorn::storage {

Result<ReplacingFile> ReplacingFile::create(const std::filesystem::path& target, mode_t mode) {
    const std::filesystem::path name = target.filename();
    // A path ending in a slash has no file name.
    if (name.empty()) {
        return fail(EISDIR, IoOp::Open);
    }
    // The same folder keeps the rename within one directory; report.txt becomes
    // .report.txt.XXXXXX, whose X characters mkostemp overwrites in place.
    std::string temporary = (target.parent_path() / ("." + name.string() + ".XXXXXX")).string();
    UniqueFd fd(::mkostemp(temporary.data(), O_CLOEXEC));
    if (!fd) {
        return fail(errno, IoOp::Open);
    }
    // mkostemp makes the file private to its owner; a saved document is readable as asked.
    if (::fchmod(fd.get(), mode) != 0) {
        // Saved first, because unlink may change errno.
        const int code = errno;
        ::unlink(temporary.c_str());
        return fail(code, IoOp::Open);
    }
    return ReplacingFile(std::move(fd), target, temporary);
}

ReplacingFile::ReplacingFile(UniqueFd fd, std::filesystem::path target,
                             std::filesystem::path temporary)
    : m_fd(std::move(fd)), m_target(std::move(target)), m_temporary(std::move(temporary)) {}

// The exchange empties the other object's name, so its destructor does not remove the file.
ReplacingFile::ReplacingFile(ReplacingFile&& other) noexcept
    : m_fd(std::move(other.m_fd)), m_target(std::move(other.m_target)),
      m_temporary(std::exchange(other.m_temporary, {})) {}

ReplacingFile::~ReplacingFile() {
    m_fd.reset();
    if (!m_temporary.empty()) {
        ::unlink(m_temporary.c_str());
    }
}

Status ReplacingFile::commit() {
    if (m_temporary.empty()) {
        return fail(EBADF, IoOp::Write);
    }
    int code = 0;
    // Flushed before the rename, so the target's name does not come to stand for data still
    // unwritten.
    if (::fsync(m_fd.get()) != 0) {
        code = errno;
    }
    // Released even when close fails, so the destructor cannot close the number again; an earlier
    // fsync error is kept.
    if (::close(m_fd.release()) != 0 && code == 0) {
        code = errno;
    }
    if (code == 0 && ::rename(m_temporary.c_str(), m_target.c_str()) != 0) {
        code = errno;
    }
    if (code != 0) {
        ::unlink(m_temporary.c_str());
        m_temporary.clear();
        return fail(code, IoOp::Write);
    }
    m_temporary.clear();
    return {};
}

namespace {

// at: where in the file, or none to write at the file's position.
Status writeAll(int fd, const void* bytes, std::size_t length, std::optional<std::uint64_t> at) {
    const auto* data = static_cast<const char*>(bytes);
    std::size_t done = 0;
    while (done < length) {
        const ssize_t n =
            at ? ::pwrite(fd, data + done, length - done, static_cast<off_t>(*at + done))
               : ::write(fd, data + done, length - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return fail(errno, IoOp::Write, done);
        }
        if (n == 0) {
            // Retrying a write that moves nothing could loop forever.
            return fail(ENOSPC, IoOp::Write, done);
        }
        done += static_cast<std::size_t>(n);
    }
    return {};
}

} // namespace

Status WriteAll(int fd, const void* bytes, std::size_t length) {
    return writeAll(fd, bytes, length, std::nullopt);
}

Status WriteAllAt(int fd, const void* bytes, std::size_t length, std::uint64_t offset) {
    return writeAll(fd, bytes, length, offset);
}

Status SaveHostFile(const std::filesystem::path& target, const std::function<bool(int fd)>& fill,
                    mode_t mode) {
    auto file = ReplacingFile::create(target, mode);
    if (!file) {
        return tl::unexpected(file.error());
    }
    // Cleared so that a stale errno is not blamed on fill.
    errno = 0;
    if (!fill(file->fd())) {
        return fail(errno != 0 ? errno : EIO, IoOp::Write);
    }
    return file->commit();
}

} // namespace quilvorn::storage
