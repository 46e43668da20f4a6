/*
 * Tells a vanished or shrunken medium from a bad sector, asking its size when errno does not
 * settle it.
 */
#include "medium_presence.h"

#include <cerrno>

namespace quilvorn::storage {

bool MediumWentAway(BlockDevice& device, int code) {
    if (code == ENODEV || code == ENXIO || code == ENOMEDIUM) {
        return true;
    }
    const auto size = device.querySizeBytes();
    return !size || *size == 0 || *size < device.sizeBytes();
}

} // namespace quilvorn::storage
