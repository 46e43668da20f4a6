#pragma once

// Every file the program saves on the host (the options file, speed reports and their pictures,
// dumps) is written whole to a new file beside its place and then renamed there. The new file
// is created exclusively under a fresh name (mkostemp: O_CREAT | O_EXCL), so no link and no file
// planted in the folder is ever opened for writing, not even by a run as root in a user's
// folder; a link at the place itself is replaced, never followed. Nobody sees half a file.

#include "io_error.h"
#include "unique_fd.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <sys/types.h>

namespace quilvorn::storage {

class ReplacingFile {
public:
    // Creates the new file beside target (IoOp::Open on failure), readable as mode says.
    static Result<ReplacingFile> create(const std::filesystem::path& target, mode_t mode = 0644);

    ReplacingFile(ReplacingFile&& other) noexcept;
    ReplacingFile& operator=(ReplacingFile&&) = delete;
    ReplacingFile(const ReplacingFile&) = delete;
    ReplacingFile& operator=(const ReplacingFile&) = delete;
    ~ReplacingFile(); // removes the new file unless commit() succeeded

    [[nodiscard]] int fd() const { return m_fd.get(); }

    // Flushes the new file to its medium, closes it and renames it over the target
    // (IoOp::Write on failure; the new file is gone then).
    Status commit();

private:
    ReplacingFile(UniqueFd fd, std::filesystem::path target, std::filesystem::path temporary);

    UniqueFd m_fd;
    std::filesystem::path m_target;
    std::filesystem::path m_temporary; // empty once renamed or removed
};

// Writes all of bytes to fd, going on after EINTR and short writes; the errno when it cannot.
Status WriteAll(int fd, const void* bytes, std::size_t length);
// The same at a place in the file (pwrite), for files written in place such as a journal.
Status WriteAllAt(int fd, const void* bytes, std::size_t length, std::uint64_t offset);

// Saves a file through a ReplacingFile that fill writes; fill returns false (with errno set, or
// 0 for EIO) when it could not.
Status SaveHostFile(const std::filesystem::path& target, const std::function<bool(int fd)>& fill,
                    mode_t mode = 0644);

} // namespace quilvorn::storage
