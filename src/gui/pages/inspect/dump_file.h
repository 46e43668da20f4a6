#pragma once

#include "storage/host_file.h"
#include "storage/unique_fd.h"

#include <cstddef>
#include <optional>
#include <span>
#include <string>

namespace quilvorn::gui {

// The file "Copy To File..." writes. A plain file (or a new name, or a link there) is saved as
// every host file is (storage/host_file.h): written beside its place and put there by finish(),
// never through a link, and left as it was unless finish() succeeds. A device node or pipe the
// user named is written to directly, never emptied or removed. Each call returns 0 or the errno
// of what failed.
class DumpFile {
public:
    explicit DumpFile(std::string path) : m_path(std::move(path)) {}

    int create();
    // Writes all of bytes at the end of what was written so far.
    int write(std::span<const std::byte> bytes);
    // Flushes to the medium and puts the file in its place.
    int finish();

    [[nodiscard]] const std::string& path() const { return m_path; }

private:
    [[nodiscard]] int fd() const { return m_replacing ? m_replacing->fd() : m_node.get(); }

    std::string m_path;
    std::optional<storage::ReplacingFile> m_replacing;
    storage::UniqueFd m_node; // a device node or pipe at m_path
};

} // namespace quilvorn::gui
