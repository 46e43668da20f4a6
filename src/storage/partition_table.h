#pragma once

// One partition over the part of a medium that really stores data: what a fake card needs to
// be used safely, since a file system over its whole reported size loses whatever lands past
// its real end.

#include "storage/format.h"
#include "storage/io_error.h"
#include "storage/unique_fd.h"

#include <cstdint>
#include <string>

namespace quilvorn::storage {

struct SinglePartition {
    std::uint64_t firstByte = 0;
    std::uint64_t bytes = 0;
    std::string node; // the partition's device node; empty when the system shows none
    // Keep it until the partition is formatted: a lock on the whole disk that keeps udev from
    // re-reading the table meanwhile, which would take the node away under mkfs for a moment
    // (or for good, where the kernel does not read DOS tables). Empty where it was not needed
    // or could not be had.
    UniqueFd diskLock;
};

// Writes a DOS partition table with one primary partition from 1 MiB up to the last whole MiB
// below limitBytes, of the type for kind, over whatever table the medium had (the sector after
// it is cleared too, so that no old GPT header remains). Then the kernel reads the table again
// and, where it found no such partition in it, is told of it (as root); otherwise udev's
// re-read is waited for, up to a few seconds. node is set only when the kernel's partition
// spans exactly the one written. Fails with EINVAL when limitBytes leaves less than 1 MiB for
// the partition.
Result<SinglePartition> WriteSinglePartition(const std::string& devicePath,
                                             std::uint64_t limitBytes, FilesystemKind kind);

// "/dev/sdb" -> "/dev/sdb1", "/dev/mmcblk0" -> "/dev/mmcblk0p1"; a link is followed to its disk.
std::string FirstPartitionNode(const std::string& devicePath);

} // namespace quilvorn::storage
