/*
 * Takes the first of two sysfs attributes that reads as a positive number, capped at 65536; an
 * unreadable or zero one passes to the next.
 */
#include "queue_depth.h"

#include "storage/sysfs.h"

#include <algorithm>
#include <cstdint>

namespace quilvorn::storage {

unsigned ReadQueueDepth(const std::filesystem::path& blockDir) {
    for (const char* attribute : {"device/queue_depth", "queue/nr_requests"}) {
        if (const auto depth = sysfs::readNumber(blockDir / attribute); depth && *depth > 0) {
            return static_cast<unsigned>(std::min<std::uint64_t>(*depth, 1u << 16));
        }
    }
    return 0;
}

} // namespace quilvorn::storage
