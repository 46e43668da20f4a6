#pragma once

// The one way in which the program reaches a medium's device node and its file systems: open,
// unmount, mount again and format. The process does it itself when it may (root, the disk
// group, a node it can open); otherwise a privileged access asks the system to do it on the
// user's behalf (udisks2, after polkit's consent). Engines and pages call only these functions.

#include "format.h"
#include "io_error.h"
#include "mounts.h"
#include "unique_fd.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quilvorn::storage {

// What the system service does for a process that may not touch the device itself. Errors
// carry the refusal in words (IoError::reason); EACCES or EPERM when the user was not allowed,
// ECONNREFUSED when the service cannot be reached, ENODEV when it does not know the device.
class PrivilegedAccess {
public:
    virtual ~PrivilegedAccess() = default;

    // devicePath: a whole disk or a partition; flags: O_RDONLY or O_RDWR with O_EXCL and
    // O_DIRECT as the caller opens it.
    virtual Result<UniqueFd> openDevice(const std::string& devicePath, int flags) = 0;
    virtual Status unmount(const MountedFilesystem& filesystem) = 0;
    // Mounts the file system of the device where the service chooses; returns the mount point.
    virtual Result<std::filesystem::path> mount(const std::string& devicePath) = 0;
    virtual Status format(const FormatRequest& request) = 0;
};

// Installs the privileged access (the front ends do, at start, before any worker runs) and
// returns the one it replaces; nullptr leaves the process to its own rights.
std::shared_ptr<PrivilegedAccess> SetPrivilegedAccess(std::shared_ptr<PrivilegedAccess> access);
std::shared_ptr<PrivilegedAccess> InstalledPrivilegedAccess();

// A block device or a regular file (a disk image) is at path, following links: the one check
// before any command opens what it was given for I/O. Anything else (a FIFO, whose open would
// wait for a writer, a character device, a directory) is ENOTBLK, with the reason in words.
Status CheckMediumNode(const std::string& path);

// Opens a device node or an image file with open(2) flags; a block device that the process
// may not open is asked of the privileged access. Refuses what CheckMediumNode refuses, also
// when it is put there meanwhile, without blocking. O_DIRECT and O_CREAT are the caller's
// business (direct_io.h): pass flags without them.
Result<UniqueFd> OpenDevice(const std::string& path, int flags, mode_t mode = 0);

// Why the process may not open devicePath at all, when that is so: it has no rights to the node
// and no privileged access, or the system refused (polkit said no, udisks2 does not run or does
// not answer). None when the open works or fails for another reason (a reader without a card
// answers ENOMEDIUM): a refused card is neither absent nor unformatted.
std::optional<IoError> AccessRefusal(const std::string& devicePath);

// Unmounts one mount of a file system of the medium.
Status UnmountFilesystem(const MountedFilesystem& filesystem);

// Mounts a file system that was unmounted again: where it was, as it was (MountAgain) when the
// process may mount, else where the privileged access puts it; returns the mount point.
Result<std::filesystem::path> MountFilesystem(const MountedFilesystem& filesystem,
                                              const std::vector<MountedFilesystem>& before = {});

// Whether the process writes to the device itself (mkfs, raw writes) or must ask.
bool MayWriteDirectly(const std::string& devicePath);

} // namespace quilvorn::storage
