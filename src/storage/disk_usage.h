#pragma once

#include <optional>
#include <string>

namespace quilvorn::storage {

// How full the selected medium is, in MiB (1,048,576 bytes). Mounted, the figures are df's: used
// blocks and the free blocks an ordinary user may fill (root's reserve is in neither), each
// rounded up to whole MiB as df -m rounds them.
struct DiskUsage {
    int usedMB = 0;
    int freeMB = 0;
    // 1 when the medium holds no file system at all (nor a partition table); the sizes then
    // come from the device geometry.
    int unformatted = 0;
    // Whether the sizes come from mounted file systems. A medium with a file system that is not
    // mounted is not unformatted, but its sizes come from the geometry as well.
    bool mounted = false;
};

// The usage of the medium at devicePath: the summed space of its mounted file systems, or,
// when none is mounted (free space unknown), used 0 and free = the geometry's size (0 when the
// geometry cannot be read, as for a reader without a card). Nullopt when no drive is selected (an
// empty path). While a run of ours holds the medium, its contents are not probed: those reads would
// queue behind the run's transfers and freeze the window on a slow card. unformattedWhileBusy then
// stands in for the probe's answer.
std::optional<DiskUsage> GetDiskUsage(const std::string& devicePath, bool mediumBusy = false,
                                      int unformattedWhileBusy = 0);

} // namespace quilvorn::storage
