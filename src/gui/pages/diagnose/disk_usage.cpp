/*
 * Reports a device's space in whole MiB, from its mounted file systems if it has any. Otherwise
 * freeMB carries the drive's whole raw size, so read it together with mounted.
 */
#include "gui/pages/diagnose/disk_usage.h"

#include "storage/geometry.h"
#include "storage/mounts.h"

#include <algorithm>
#include <climits>
#include <cstdint>

namespace quilvorn::gui {

namespace {

constexpr std::uint64_t kMiB = 1048576;

// Caps a count already in MiB at INT_MAX: 3000000000 becomes 2147483647.
int toMB(std::uint64_t mebibytes) {
    return static_cast<int>(std::min<std::uint64_t>(mebibytes, INT_MAX));
}

} // namespace

std::optional<DiskUsage> GetDiskUsage(const std::string& devicePath) {
    if (devicePath.empty()) {
        return std::nullopt;
    }
    DiskUsage usage;
    const storage::SpaceUsage space = storage::MountedSpaceOf(devicePath);
    if (space.mountedCount > 0) {
        const std::uint64_t freeMB = space.freeBytes / kMiB;
        const std::uint64_t totalMB = space.totalBytes / kMiB;
        usage.freeMB = toMB(freeMB);
        // Both figures were rounded down first: 10.5 total and 3.9 free give 7 used. The test
        // keeps the unsigned subtraction from wrapping.
        usage.usedMB = toMB(totalMB > freeMB ? totalMB - freeMB : 0);
        usage.mounted = true;
        return usage;
    }
    storage::DiskGeometryInfo geometry;
    storage::GetSelectedDriveGeometry(devicePath, geometry); // a failure leaves it zero
    usage.freeMB = toMB(geometry.totalSectors * geometry.sectorSize / kMiB);
    // A size under 1 MiB counts as none, and no file system is looked for then.
    usage.unformatted = usage.freeMB > 0 && !storage::HasFilesystem(devicePath) ? 1 : 0;
    return usage;
}

} // namespace quilvorn::gui
