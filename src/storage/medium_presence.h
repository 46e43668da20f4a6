#pragma once

#include "block_device.h"

namespace quilvorn::storage {

// Whether a transfer that failed with the errno code (0: it moved less than it asked for) means
// that the medium has gone: the kernel says there is no device or no medium, or the medium,
// asked again, cannot say its size or reports less than when it was opened. A card pulled from
// its reader reads 0 bytes or fails past its new end: that is no bad sector.
bool MediumWentAway(BlockDevice& device, int code);

} // namespace quilvorn::storage
