#pragma once

// How many transfers a drive takes at once, as sysfs shows it: a SCSI disk's device/queue_depth
// (a USB reader without UAS takes 1; with UAS, or a SATA disk, about 30), else the block
// queue's nr_requests (a disk whose driver queues on its own: NVMe, loop).

#include <filesystem>

namespace quilvorn::storage {

// From the disk's directory (<sys>/block/<name>); 0 when sysfs names neither.
unsigned ReadQueueDepth(const std::filesystem::path& blockDir);

} // namespace quilvorn::storage
