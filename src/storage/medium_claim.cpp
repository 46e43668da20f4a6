#include "medium_claim.h"

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>

namespace quilvorn::storage {

namespace {

UniqueFd openNode(const std::string& devicePath) {
    struct stat st {};
    if (devicePath.empty() || ::stat(devicePath.c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) {
        return {};
    }
    return UniqueFd(::open(devicePath.c_str(), O_RDONLY | O_CLOEXEC));
}

} // namespace

Result<MediumClaim> ClaimMedium(const std::string& devicePath) {
    UniqueFd fd = openNode(devicePath);
    if (!fd) {
        return MediumClaim();
    }
    // udev holds a shared lock for a moment while it probes a device after a change (a file
    // system unmounted, a card written): that is waited out. Another run's claim is final.
    const auto deadline = std::chrono::steady_clock::now() + kSharedLockPatience;
    while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK) {
            return fail(errno, IoOp::Open);
        }
        if (MediumClaimedElsewhere(devicePath) || std::chrono::steady_clock::now() >= deadline) {
            return fail(EBUSY, IoOp::Open);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return MediumClaim(std::move(fd));
}

bool MediumClaimedElsewhere(const std::string& devicePath) {
    // A shared lock is refused only while an exclusive one is held, and never blocks a look
    // by another run.
    const UniqueFd fd = openNode(devicePath);
    return fd && ::flock(fd.get(), LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
}

} // namespace quilvorn::storage
