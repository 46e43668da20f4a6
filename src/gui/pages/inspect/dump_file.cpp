#include "gui/pages/inspect/dump_file.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quilvorn::gui {

DumpFile::~DumpFile() {
    m_fd.reset();
    if (m_removable && !m_finished) {
        std::remove(m_path.c_str());
    }
}

int DumpFile::create() {
    const int fd = ::open(m_path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) {
        return errno;
    }
    m_fd.reset(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        return errno;
    }
    // Only a plain file is emptied first, and only a plain file is removed when the dump fails:
    // a device node or pipe the user named is written to, never deleted.
    if (S_ISREG(st.st_mode)) {
        if (::ftruncate(fd, 0) != 0) {
            return errno;
        }
        m_removable = true;
    }
    return 0;
}

int DumpFile::write(std::span<const std::byte> bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(m_fd.get(), bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno;
        }
        if (n == 0) {
            return ENOSPC;
        }
        done += static_cast<std::size_t>(n);
    }
    return 0;
}

int DumpFile::finish() {
    if (::fsync(m_fd.get()) != 0) {
        return errno;
    }
    if (::close(m_fd.release()) != 0) {
        return errno;
    }
    m_finished = true;
    return 0;
}

} // namespace quilvorn::gui
