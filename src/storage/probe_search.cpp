/*
 * Finds where reading stops by stepping up from the nominal size, then bisecting the last gap. It
 * relies on sectors reading up to one point and failing past it, and keeps every position a
 * multiple of the sector size.
 */
#include "probe_search.h"

#include <algorithm>

namespace quilvorn::storage {

std::uint64_t SearchReadableEnd(const ProbeBounds& bounds,
                                const std::function<bool(std::uint64_t offset)>& readSector) {
    const std::uint64_t sector = std::max<std::uint32_t>(bounds.sectorSize, 1);
    const std::uint64_t limit = bounds.limitBytes / sector * sector;
    std::uint64_t good = std::min(bounds.nominalBytes / sector * sector, limit);
    const std::uint64_t fine = std::max(bounds.fineStepBytes / sector * sector, sector);

    // "end" is readable when the last sector below it reads.
    auto readableTo = [&](std::uint64_t end) { return end <= limit && readSector(end - sector); };

    std::uint64_t step = std::max(bounds.firstStepBytes / sector * sector, fine);
    // With the default steps, 100 MiB nominal and a real end at 101.5 MiB: 101 reads, 103 and 102
    // fail, 101.5 reads, then each step from 1 MiB down to 64 KiB fails.
    for (;;) {
        if (readableTo(good + step)) {
            good += step;
            step *= 2;
        } else if (step <= fine) {
            break;
        } else {
            step = std::max(step / 2 / sector * sector, fine);
        }
    }

    // The end lies in [good, good + step): halve it to the sector.
    std::uint64_t bad = good + step;
    while (bad - good > sector) {
        // The gap is at least two sectors here, so mid lies strictly between good and bad.
        const std::uint64_t mid = good + (bad - good) / sector / 2 * sector;
        if (readableTo(mid)) {
            good = mid;
        } else {
            bad = mid;
        }
    }
    return good;
}

} // namespace quilvorn::storage
