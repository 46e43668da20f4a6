/*
 * Opens, unmounts and mounts media with the process's own rights first, and turns to the installed
 * PrivilegedAccess only when the system refuses for lack of rights. Other errors go straight back
 * to the caller, so a busy or missing device does not lead to a request for consent. OpenDevice
 * checks the kind of file both at the path and on the descriptor it got, whichever way that was
 * opened. The installed access is shared by all threads behind a mutex.
 */
#include "device_access.h"

#include <cerrno>
#include <fcntl.h>
#include <mutex>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quilvorn::storage {

namespace {

// Guards the pointer only. Callers work on a copy taken under the lock, so a slow request to the
// service does not hold it.
std::mutex g_accessMutex;
std::shared_ptr<PrivilegedAccess> g_access;

bool isBlockDevice(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISBLK(st.st_mode);
}

// The two errors that mean a lack of rights; they alone open the way to the privileged access.
bool notAllowed(int code) {
    return code == EACCES || code == EPERM;
}

bool isMediumType(mode_t mode) {
    return S_ISBLK(mode) || S_ISREG(mode);
}

IoError notAMedium(const std::string& path) {
    return IoError{ENOTBLK, 0, IoOp::Open,
                   path + " is neither a block device nor a disk image file."};
}

// The descriptor as OpenDevice hands it out: of a block device or a regular file, and with
// O_NONBLOCK cleared when the caller did not ask for it.
Result<UniqueFd> checkedDescriptor(UniqueFd fd, const std::string& path, int flags) {
    struct stat st {};
    // Asks the descriptor, not the path, so the answer holds for what was really opened even if
    // the path now leads elsewhere.
    if (::fstat(fd.get(), &st) != 0) {
        return fail(errno, IoOp::Open);
    }
    if (!isMediumType(st.st_mode)) {
        return tl::unexpected(notAMedium(path));
    }
    // The flags are written back only when O_NONBLOCK is set and the caller did not ask for it;
    // the other status flags are kept.
    const int status = ::fcntl(fd.get(), F_GETFL);
    if (status < 0 || ((flags & O_NONBLOCK) == 0 && (status & O_NONBLOCK) != 0 &&
                       ::fcntl(fd.get(), F_SETFL, status & ~O_NONBLOCK) != 0)) {
        return fail(errno, IoOp::Open);
    }
    return fd;
}

} // namespace

std::shared_ptr<PrivilegedAccess> SetPrivilegedAccess(std::shared_ptr<PrivilegedAccess> access) {
    const std::lock_guard lock(g_accessMutex);
    // After the swap the parameter holds the former access, which is returned and so not destroyed
    // under the lock.
    std::swap(g_access, access);
    return access;
}

std::shared_ptr<PrivilegedAccess> InstalledPrivilegedAccess() {
    const std::lock_guard lock(g_accessMutex);
    return g_access;
}

Status CheckMediumNode(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        return fail(errno, IoOp::Open);
    }
    if (!isMediumType(st.st_mode)) {
        return tl::unexpected(notAMedium(path));
    }
    return {};
}

Result<UniqueFd> OpenDevice(const std::string& path, int flags, mode_t mode) {
    struct stat st {};
    // A missing path is no failure yet: the open below reports it, or creates the file if the
    // flags say so.
    const bool exists = ::stat(path.c_str(), &st) == 0;
    if (exists && !isMediumType(st.st_mode)) {
        return tl::unexpected(notAMedium(path));
    }
    // What is no block device opens without waiting: a FIFO put there after the look above
    // would otherwise block the open for good. A block device opens as asked (O_NONBLOCK
    // would let a reader without a card open).
    const int extra = exists && S_ISBLK(st.st_mode) ? 0 : O_NONBLOCK;
    UniqueFd fd(::open(path.c_str(), flags | extra, mode));
    if (fd) {
        return checkedDescriptor(std::move(fd), path, flags);
    }
    // Saved at once, since the calls that follow may change errno.
    const int code = errno;
    const auto access = InstalledPrivilegedAccess();
    // An image file is never passed to the service; its refusal is returned as it came.
    if (!notAllowed(code) || access == nullptr || !isBlockDevice(path)) {
        return fail(code, IoOp::Open);
    }
    // The mode is not handed on, as it matters only when a file is created, and here the node
    // exists.
    auto granted = access->openDevice(path, flags);
    if (!granted) {
        return granted;
    }
    return checkedDescriptor(std::move(*granted), path, flags);
}

// Really opens the device, so it may lead to a question to the user. ECONNREFUSED and ETIMEDOUT
// count as refusals because they tell of the service, not of the medium.
std::optional<IoError> AccessRefusal(const std::string& devicePath) {
    const auto opened = OpenDevice(devicePath, O_RDONLY | O_CLOEXEC);
    if (opened) {
        return std::nullopt;
    }
    const int code = opened.error().code;
    if (notAllowed(code) || code == ECONNREFUSED || code == ETIMEDOUT) {
        return opened.error();
    }
    return std::nullopt;
}

Status UnmountFilesystem(const MountedFilesystem& filesystem) {
    // No flags: a file system in use fails with EBUSY and is not detached or forced.
    if (::umount2(filesystem.mountPoint.c_str(), 0) == 0) {
        return {};
    }
    const int code = errno;
    const auto access = InstalledPrivilegedAccess();
    if (!notAllowed(code) || access == nullptr) {
        return fail(code, IoOp::Unmount);
    }
    return access->unmount(filesystem);
}

// The earlier mounts serve only MountAgain. The service receives just the source and picks the
// place, so callers must use the returned path, not filesystem.mountPoint.
Result<std::filesystem::path> MountFilesystem(const MountedFilesystem& filesystem,
                                              const std::vector<MountedFilesystem>& before) {
    const auto mounted = MountAgain(filesystem, before);
    if (mounted) {
        return filesystem.mountPoint;
    }
    const int code = mounted.error().code;
    const auto access = InstalledPrivilegedAccess();
    if (!notAllowed(code) || access == nullptr) {
        return tl::unexpected<IoError>(mounted.error());
    }
    return access->mount(filesystem.source);
}

// Tries a read-write open and drops the descriptor. False requires a refusal for lack of rights, a
// block device and an installed access, all together; otherwise the caller goes ahead itself and
// meets the actual error. errno is tested before isBlockDevice, whose stat could overwrite it.
bool MayWriteDirectly(const std::string& devicePath) {
    const UniqueFd fd(::open(devicePath.c_str(), O_RDWR | O_CLOEXEC));
    return fd || !notAllowed(errno) || !isBlockDevice(devicePath) ||
           InstalledPrivilegedAccess() == nullptr;
}

} // namespace quilvorn::storage
