/*
 * Works out the used and free MiB of a medium, from its mounted file systems if it has some and
 * from the drive geometry otherwise. Only on the geometry path does GetDiskUsage go on to decide
 * whether the medium is unformatted.
 */
#include "disk_usage.h"

#include "storage/geometry.h"
#include "storage/mounts.h"
#include "storage/units.h"

#include <algorithm>
#include <climits>
#include <cstdint>

namespace quilvorn::storage {

namespace {

int toMB(std::uint64_t mebibytes) {
    return static_cast<int>(std::min<std::uint64_t>(mebibytes, INT_MAX));
}

// Dividing first avoids the overflow that adding kMiB - 1 could cause; 1,048,577 bytes give 2.
std::uint64_t MiBRoundedUp(std::uint64_t bytes) {
    return bytes / kMiB + (bytes % kMiB != 0 ? 1 : 0);
}

} // namespace

std::optional<DiskUsage> GetDiskUsage(const std::string& devicePath, bool mediumBusy,
                                      int unformattedWhileBusy) {
    if (devicePath.empty()) {
        return std::nullopt;
    }
    DiskUsage usage;
    const SpaceUsage space = MountedSpaceOf(devicePath);
    if (space.mountedCount > 0) {
        const std::uint64_t usedBytes =
            space.totalBytes > space.freeBytes ? space.totalBytes - space.freeBytes : 0;
        usage.freeMB = toMB(MiBRoundedUp(space.availableBytes));
        usage.usedMB = toMB(MiBRoundedUp(usedBytes));
        usage.mounted = true;
        return usage;
    }
    DiskGeometryInfo geometry;
    GetSelectedDriveGeometry(devicePath, geometry); // a failure leaves it zero
    usage.freeMB = toMB(geometry.totalSectors * geometry.sectorSize / kMiB);
    // Without a readable size there is nothing to probe, so an empty reader does not count as
    // unformatted.
    if (usage.freeMB == 0) {
        usage.unformatted = 0;
    } else if (mediumBusy) {
        usage.unformatted = unformattedWhileBusy;
    } else {
        usage.unformatted = HasFilesystem(devicePath) ? 0 : 1;
    }
    return usage;
}

} // namespace quilvorn::storage
