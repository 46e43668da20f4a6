/*
 * Decides whether a medium may be written raw, unmounts it if the user agrees, and mounts it again
 * afterwards. The mounts are looked up anew at each check, as they may change between calls. The
 * clearance carries the state along: the list of what went feeds the log lines and the later
 * remount, the list of what stayed feeds the failure line.
 */
#include "raw_write_rule.h"

#include "device_access.h"
#include "medium_claim.h"
#include "unique_fd.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

namespace quilvorn::storage {

namespace {

// Whether another program holds the medium exclusively: a block device that refuses an
// exclusive open, or an image file whose lock is taken (RawDevice::open takes both for
// writing).
bool heldElsewhere(const std::string& devicePath) {
    struct stat st {};
    if (::stat(devicePath.c_str(), &st) != 0) {
        return false; // nothing there: the open that follows says so
    }
    if (S_ISBLK(st.st_mode)) {
        // The open is only a test, and its descriptor closes on return. A refusal other than
        // EBUSY, such as missing rights, does not count as held.
        UniqueFd fd(::open(devicePath.c_str(), O_RDONLY | O_EXCL | O_CLOEXEC));
        return !fd && errno == EBUSY;
    }
    if (S_ISREG(st.st_mode)) {
        UniqueFd fd(::open(devicePath.c_str(), O_RDONLY | O_CLOEXEC));
        // An flock lock belongs to one open of the file, so a lock taken through a separate open
        // in this same process conflicts too.
        return fd && ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    }
    return false;
}

// Both are compared, since one file system can be mounted in several places and one mount point
// can carry different file systems.
bool sameMount(const MountedFilesystem& a, const MountedFilesystem& b) {
    return a.mountPoint == b.mountPoint && a.deviceNumber == b.deviceNumber;
}

} // namespace

MediumHolders FindMediumHolders(const std::string& devicePath, const MountRoots& roots) {
    MediumHolders holders;
    holders.mounted = MountedFilesystemsOf(devicePath, roots);
    // A mounted file system holds the device itself; the unmount decides then. A run that
    // claimed the medium holds it mounted or not.
    holders.busy = (holders.mounted.empty() && heldElsewhere(devicePath)) ||
                   MediumClaimedElsewhere(devicePath);
    return holders;
}

WriteClearance ClearForRawWrite(const std::string& devicePath, bool consentToUnmount,
                                const MountRoots& roots) {
    WriteClearance clearance;
    const auto before = MountedFilesystemsOf(devicePath, roots);
    if (before.empty()) {
        return clearance;
    }
    if (!consentToUnmount) {
        clearance.outcome = ClearanceOutcome::NoConsent;
        clearance.stillMounted = before;
        clearance.error = IoError{EBUSY, 0, IoOp::Unmount};
        return clearance;
    }
    const auto unmounted = UnmountAll(devicePath, roots);
    const auto left = MountedFilesystemsOf(devicePath, roots);
    // UnmountAll may stop halfway, so what went is worked out from the two lists: with /mnt/a and
    // /mnt/b before and /mnt/a left, only /mnt/b is recorded. The order of before is kept for the
    // remount.
    for (const auto& fs : before) {
        if (std::none_of(left.begin(), left.end(),
                         [&](const auto& still) { return sameMount(still, fs); })) {
            clearance.unmounted.push_back(fs);
        }
    }
    if (unmounted && left.empty()) {
        return clearance;
    }
    clearance.outcome = ClearanceOutcome::UnmountFailed;
    clearance.stillMounted = left;
    // When UnmountAll succeeded but a mount is still listed, there is no error to pass on, so
    // EBUSY is given.
    clearance.error = unmounted ? IoError{EBUSY, 0, IoOp::Unmount} : unmounted.error();
    return clearance;
}

bool RawWriteAllowed(const std::string& devicePath, const MountRoots& roots) {
    return MountedFilesystemsOf(devicePath, roots).empty();
}

std::vector<std::string> UnmountedLines(const WriteClearance& clearance) {
    std::vector<std::string> lines;
    for (const auto& fs : clearance.unmounted) {
        lines.push_back("Unmounted " + fs.mountPoint.string() + ".");
    }
    return lines;
}

std::string UnmountFailureLine(const WriteClearance& clearance, const std::string& devicePath,
                               const std::string& consequence) {
    const auto& left = clearance.stillMounted;
    // The list is empty when the unmount failed yet the second look found nothing mounted.
    const std::string where = left.empty() ? devicePath : left.back().mountPoint.string();
    return "Unable to unmount " + where + ": " + clearance.error.message() + ". " + consequence;
}

std::string MountedAgain::line() const {
    const std::string device = filesystem.source;
    if (!where) {
        return "Unable to mount " + device + " on " + filesystem.mountPoint.string() +
               " again: " + where.error().message() + ".";
    }
    return "Mounted " + device + " on " + where->string() + " again.";
}

std::vector<MountedAgain> MountAgain(const std::vector<MountedFilesystem>& unmounted) {
    std::vector<MountedAgain> outcomes;
    std::vector<MountedFilesystem> again;
    for (const auto& fs : unmounted) {
        auto where = MountFilesystem(fs, again);
        // Only file systems that came back are offered to later ones, since a bind mount of a part
        // is made from the whole one mounted earlier. A failure does not end the loop, so each
        // input gets its outcome, in order.
        if (where) {
            again.push_back(fs);
        }
        outcomes.push_back(MountedAgain{fs, std::move(where)});
    }
    return outcomes;
}

} // namespace quilvorn::storage
