#pragma once

#include "diag_output.h"
#include "storage/drive_list.h"
#include "storage/geometry.h"
#include "storage/mounts.h"

#include <string>
#include <vector>

namespace quilvorn::cli {

struct PreflightRequest {
    std::string device;
    storage::SystemRoots roots; // where the drive list is read from
    bool allowFixed = false;    // accept a device that is not a removable drive
    bool unmount = false;       // unmount mounted file systems instead of refusing
};

struct PreflightResult {
    bool ok = false;
    storage::DiskGeometryInfo geometry;
    std::string description; // model and size, for the erase confirmation
    std::vector<storage::MountedFilesystem> mounted;
};

// Everything that must hold before a destructive run may be offered: the device exists, it is a
// removable drive (or --allow-fixed), it holds a medium whose geometry can be read, and nothing
// on it is mounted (or --unmount). Failures are logged; nothing is changed.
PreflightResult CheckMedium(const PreflightRequest& request, DiagOutput& output);

// Unmounts what CheckMedium found mounted; false (logged) when that fails.
bool UnmountMedium(const PreflightRequest& request, const PreflightResult& medium,
                   DiagOutput& output);

} // namespace quilvorn::cli
