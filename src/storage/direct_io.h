#pragma once

// The one open rule and the one transfer loop behind every device and file the program times
// or reads raw: the device handle, the file-mode test file and the size probe.

#include "io_error.h"
#include "unique_fd.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <sys/types.h>

namespace quilvorn::storage {

struct DirectFd {
    UniqueFd fd;
    bool direct = false; // false: the file system refused O_DIRECT and transfers are buffered
};

// Opens path with flags (mode applies where they create the file) through the open rule of
// device_access.h and asks for O_DIRECT, so that transfers reach the medium and not the page
// cache. A file system that refuses O_DIRECT (tmpfs, some FUSE file systems) gets a buffered
// descriptor. The flag is asked for after the open, so a file that O_CREAT | O_EXCL created is
// never opened twice.
Result<DirectFd> OpenDirect(const std::filesystem::path& path, int flags, mode_t mode = 0);

// Moves the whole span at offset, going on after EINTR and short transfers. Stops early only
// where the file or medium ends (a call moved 0 bytes). Returns the bytes moved, or the errno
// and the offset of the call that failed.
Result<std::size_t> ReadFullyAt(int fd, std::uint64_t offset, std::span<std::byte> buffer);
Result<std::size_t> WriteFullyAt(int fd, std::uint64_t offset, std::span<const std::byte> buffer);

} // namespace quilvorn::storage
