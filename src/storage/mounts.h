#pragma once

#include "io_error.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace quilvorn::storage {

// A file system of the medium (the whole disk or one of its partitions) that is mounted.
struct MountedFilesystem {
    std::string source; // device as mountinfo names it
    std::filesystem::path mountPoint;
    std::string fsType;
    std::uint64_t totalBytes = 0;     // from statvfs
    std::uint64_t freeBytes = 0;      // free blocks, also those reserved for root
    std::uint64_t availableBytes = 0; // free blocks an ordinary user may fill
    std::uint64_t deviceNumber = 0;   // the file system's device as mountinfo gives it
};

struct MountRoots {
    std::filesystem::path mountinfo = "/proc/self/mountinfo";
    std::filesystem::path sys = "/sys";
};

// Mounted file systems on the whole disk devicePath or its partitions, matched by device number.
std::vector<MountedFilesystem> MountedFilesystemsOf(const std::string& devicePath,
                                                    const MountRoots& roots = {});

// Summed space of those file systems, each counted once however often it is mounted;
// mountedCount 0 means none is mounted.
struct SpaceUsage {
    std::uint64_t totalBytes = 0;
    std::uint64_t freeBytes = 0;
    std::size_t mountedCount = 0;
};
SpaceUsage MountedSpaceOf(const std::string& devicePath, const MountRoots& roots = {});

// Whether libblkid finds a file system (or partition table) on the medium.
bool HasFilesystem(const std::string& devicePath);

// Unmounts every file system of the medium; stops at the first failure.
Status UnmountAll(const std::string& devicePath, const MountRoots& roots = {});

} // namespace quilvorn::storage
