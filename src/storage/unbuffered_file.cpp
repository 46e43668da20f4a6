/*
 * Opens a file through OpenDirect and moves data at explicit offsets with the shared transfer
 * functions, so no file position is kept between calls. Objects come only from open, which hands
 * the descriptor over to them.
 */
#include "unbuffered_file.h"

#include "direct_io.h"

#include <fcntl.h>
#include <sys/stat.h>

namespace quilvorn::storage {

Result<UnbufferedFile> UnbufferedFile::open(const std::filesystem::path& path, FileAccess access) {
    // The test file is only ever the one the program created: no link at its name is followed.
    const int flags = access == FileAccess::ReadExisting ? O_RDONLY | O_NOFOLLOW | O_CLOEXEC
                                                         : O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC;
    // O_EXCL with O_CREAT refuses a name that exists, even a dangling link, while O_NOFOLLOW
    // covers reading. The mode matters only when a file is created.
    auto opened = OpenDirect(path, flags, 0644);
    if (!opened) {
        return tl::unexpected(opened.error());
    }
    UnbufferedFile file;
    file.m_fd = std::move(opened->fd);
    file.m_direct = opened->direct;
    return file;
}

std::uint64_t UnbufferedFile::sizeBytes() const {
    struct stat st {};
    // Asks the kernel on each call, so growth through writeAt shows at once.
    return ::fstat(m_fd.get(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

Result<std::size_t> UnbufferedFile::readAt(std::uint64_t offset, std::span<std::byte> buffer) {
    return ReadFullyAt(m_fd.get(), offset, buffer);
}

Result<std::size_t> UnbufferedFile::writeAt(std::uint64_t offset,
                                            std::span<const std::byte> buffer) {
    return WriteFullyAt(m_fd.get(), offset, buffer);
}

} // namespace quilvorn::storage
