/*
 * Writes a dump by one of two routes that create() picks: a ReplacingFile that finish() commits,
 * or a descriptor opened on an existing special node.
 */
#include "gui/pages/inspect/dump_file.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quilvorn::gui {

int DumpFile::create() {
    struct stat st {};
    // lstat looks at a link itself, so a link to a device still takes the replacing route.
    if (::lstat(m_path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) {
        if (S_ISDIR(st.st_mode)) {
            return EISDIR;
        }
        m_node.reset(::open(m_path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC));
        return m_node ? 0 : errno;
    }
    auto file = storage::ReplacingFile::create(m_path, 0644);
    if (!file) {
        return file.error().code;
    }
    m_replacing.emplace(std::move(*file));
    return 0;
}

int DumpFile::write(std::span<const std::byte> bytes) {
    const auto written = storage::WriteAll(fd(), bytes.data(), bytes.size());
    return written ? 0 : written.error().code;
}

int DumpFile::finish() {
    if (m_replacing) {
        const auto committed = m_replacing->commit();
        return committed ? 0 : committed.error().code;
    }
    // Pipes and some devices cannot be synced and answer EINVAL or EROFS, which is no lost data.
    if (::fsync(m_node.get()) != 0 && errno != EINVAL && errno != EROFS) {
        return errno;
    }
    return ::close(m_node.release()) == 0 ? 0 : errno;
}

} // namespace quilvorn::gui
