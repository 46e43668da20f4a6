#pragma once

// The one rule before any raw write to a medium, for every engine and front end: none of its
// file systems, on the whole disk or on any partition, may be mounted, and no other program may
// hold it. Mounted file systems are unmounted only with the user's consent; when one stays
// mounted, nothing is written.
//
//   const MediumHolders holders = FindMediumHolders(device);  // looks, changes nothing
//   if (holders.busy) { refuse, before any question }
//   ask, naming holders.mounted as what will be unmounted first (none: nothing to name)
//   const WriteClearance clearance = ClearForRawWrite(device, consent);
//   if (!clearance.cleared()) { end before any write; clearance says why }
//   RawDevice::open(device, AccessMode::ReadWrite)  // exclusive: nothing mounts it meanwhile
//
// An engine that writes raw long after its front end asked (the speed test's range test after
// its file-mode packet test) looks again with RawWriteAllowed() right before it writes.

#include "io_error.h"
#include "mounts.h"

#include <string>
#include <vector>

namespace quilvorn::storage {

struct MediumHolders {
    std::vector<MountedFilesystem> mounted; // on the whole disk or its partitions
    // Held exclusively by another program (another test, a device mapper, swap) while none of
    // its file systems is mounted, or claimed by another run of ours (medium_claim.h), mounted
    // or not: a raw write would share the medium with it.
    bool busy = false;
};
MediumHolders FindMediumHolders(const std::string& devicePath, const MountRoots& roots = {});

enum class ClearanceOutcome {
    Clear,         // nothing of the medium is mounted (any more): raw writes may go ahead
    NoConsent,     // file systems are mounted and the user did not agree to unmount them
    UnmountFailed, // one stayed mounted
};

struct WriteClearance {
    ClearanceOutcome outcome = ClearanceOutcome::Clear;
    std::vector<MountedFilesystem> unmounted;    // by this call, also when a later one failed
    std::vector<MountedFilesystem> stillMounted; // when not Clear: what is mounted now
    IoError error;                               // UnmountFailed: why (EBUSY: in use)

    [[nodiscard]] bool cleared() const { return outcome == ClearanceOutcome::Clear; }
};

// Unmounts the medium's file systems when consentToUnmount is given, and says whether raw
// writes may go ahead.
WriteClearance ClearForRawWrite(const std::string& devicePath, bool consentToUnmount,
                                const MountRoots& roots = {});

// Nothing of the medium is mounted now.
bool RawWriteAllowed(const std::string& devicePath, const MountRoots& roots = {});

// What a clearance did, in the words every front end logs: "Unmounted <mount point>." for each
// file system that went, then, when one stayed, "Unable to unmount <mount point>: <reason>.
// <consequence>" (the device when none is named).
std::vector<std::string> UnmountedLines(const WriteClearance& clearance);
std::string UnmountFailureLine(const WriteClearance& clearance, const std::string& devicePath,
                               const std::string& consequence);

// After the raw writes: the file systems a clearance unmounted, mounted again where they were,
// in the order they had been mounted. May wait for the system (udisks2 behind polkit).
struct MountedAgain {
    MountedFilesystem filesystem;
    Result<std::filesystem::path> where; // the mount point, or why it could not be mounted
    // "Mounted <device> on <mount point> again." or "Unable to mount <device> on <mount point>
    // again: <reason>."
    [[nodiscard]] std::string line() const;
};
[[nodiscard]] std::vector<MountedAgain> MountAgain(const std::vector<MountedFilesystem>& unmounted);

} // namespace quilvorn::storage
