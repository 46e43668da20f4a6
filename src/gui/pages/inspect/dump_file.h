#pragma once

#include "storage/unique_fd.h"

#include <cstddef>
#include <span>
#include <string>

namespace quilvorn::gui {

// The file "Copy To File..." writes: created or emptied for writing, never through a final
// symbolic link (the user named the file, not what a link points to). Unless finish()
// succeeds, a plain file is removed again, so no partial dump is left behind. Each call
// returns 0 or the errno of what failed.
class DumpFile {
public:
    explicit DumpFile(std::string path) : m_path(std::move(path)) {}
    ~DumpFile();

    DumpFile(const DumpFile&) = delete;
    DumpFile& operator=(const DumpFile&) = delete;

    int create();
    // Writes all of bytes at the end of what was written so far.
    int write(std::span<const std::byte> bytes);
    // Flushes to the medium and closes.
    int finish();

    const std::string& path() const { return m_path; }

private:
    std::string m_path;
    storage::UniqueFd m_fd;
    bool m_removable = false;
    bool m_finished = false;
};

} // namespace quilvorn::gui
