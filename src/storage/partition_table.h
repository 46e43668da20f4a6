#pragma once

// One partition over the part of a medium that really stores data: what a fake card needs to
// be used safely, since a file system over its whole reported size loses whatever lands past
// its real end.

#include "storage/format.h"
#include "storage/io_error.h"

#include <cstdint>
#include <string>

namespace quilvorn::storage {

struct SinglePartition {
    std::uint64_t firstByte = 0;
    std::uint64_t bytes = 0;
    std::string node; // the partition's device node; empty when the system shows none
};

// Writes a DOS partition table with one primary partition from 1 MiB up to the last whole MiB
// below limitBytes, of the type for kind, over whatever table the medium had (the sector after
// it is cleared too, so that no old GPT header remains); then asks the kernel to read the table
// again and waits up to a few seconds for the partition's node. Fails with EINVAL when
// limitBytes leaves less than 1 MiB for the partition.
Result<SinglePartition> WriteSinglePartition(const std::string& devicePath,
                                             std::uint64_t limitBytes, FilesystemKind kind);

// "/dev/sdb" -> "/dev/sdb1", "/dev/mmcblk0" -> "/dev/mmcblk0p1".
std::string FirstPartitionNode(const std::string& devicePath);

} // namespace quilvorn::storage
