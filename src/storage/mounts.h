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
    // What mounting it again needs, as mountinfo gives it: the directory of the file system
    // that appears at the mount point ("/" unless it is a bind mount of a part of it), the
    // options of this mount (rw, nosuid, relatime, ...) and those of the file system itself.
    std::string root = "/";
    std::string mountOptions;
    std::string superOptions;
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
    std::uint64_t freeBytes = 0;      // also the blocks reserved for root
    std::uint64_t availableBytes = 0; // what an ordinary user may fill, as df counts it
    std::size_t mountedCount = 0;
};
SpaceUsage MountedSpaceOf(const std::string& devicePath, const MountRoots& roots = {});

// Whether libblkid finds a file system (or partition table) on the medium.
bool HasFilesystem(const std::string& devicePath);

// Unmounts every file system of the medium; stops at the first failure.
Status UnmountAll(const std::string& devicePath, const MountRoots& roots = {});

// Mounts a file system that was unmounted again where it was, with the type and options it
// had (mount(2) with its source, mount point, type, flags and file system options). A bind
// mount of a part of a file system (root other than "/") is made again from earlier, the
// mount of the same file system in `before` whose root is "/" (pass the file systems mounted
// again so far, in mountinfo order). A mount point that went away with the mount (as desktop
// mounters remove theirs) is made again when its parent exists.
Status MountAgain(const MountedFilesystem& filesystem,
                  const std::vector<MountedFilesystem>& before = {});

} // namespace quilvorn::storage
