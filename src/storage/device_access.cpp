#include "device_access.h"

#include <cerrno>
#include <fcntl.h>
#include <mutex>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quilvorn::storage {

namespace {

std::mutex g_accessMutex;
std::shared_ptr<PrivilegedAccess> g_access;

bool isBlockDevice(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISBLK(st.st_mode);
}

bool notAllowed(int code) {
    return code == EACCES || code == EPERM;
}

} // namespace

std::shared_ptr<PrivilegedAccess> SetPrivilegedAccess(std::shared_ptr<PrivilegedAccess> access) {
    const std::lock_guard lock(g_accessMutex);
    std::swap(g_access, access);
    return access;
}

std::shared_ptr<PrivilegedAccess> InstalledPrivilegedAccess() {
    const std::lock_guard lock(g_accessMutex);
    return g_access;
}

Result<UniqueFd> OpenDevice(const std::string& path, int flags, mode_t mode) {
    UniqueFd fd(::open(path.c_str(), flags, mode));
    if (fd) {
        return fd;
    }
    const int code = errno;
    const auto access = InstalledPrivilegedAccess();
    if (!notAllowed(code) || access == nullptr || !isBlockDevice(path)) {
        return fail(code, IoOp::Open);
    }
    return access->openDevice(path, flags);
}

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

bool MayWriteDirectly(const std::string& devicePath) {
    const UniqueFd fd(::open(devicePath.c_str(), O_RDWR | O_CLOEXEC));
    return fd || !notAllowed(errno) || !isBlockDevice(devicePath) ||
           InstalledPrivilegedAccess() == nullptr;
}

} // namespace quilvorn::storage
