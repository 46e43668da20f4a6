#pragma once

// The search of the addressable-size probe, apart from the device so that its arithmetic can
// be tried against any failure point.

#include <cstdint>
#include <functional>

namespace quilvorn::storage {

struct ProbeBounds {
    std::uint64_t nominalBytes = 0; // whole cylinders: known to exist
    std::uint64_t limitBytes = 0;   // what the kernel reports; nothing beyond it is read
    std::uint32_t sectorSize = 512;
    std::uint64_t firstStepBytes = 1 << 20;
    std::uint64_t fineStepBytes = 64 << 10;
};

// readSector(offset) reads the one sector at offset and tells whether it succeeded; it is
// called only for sectors that lie wholly below limitBytes.
//
// Doubling and halving from the nominal size finds a failing point within fineStepBytes of
// the last good one; a sector-granular binary search between the two then gives the end of the
// readable range exactly. The result is never below nominalBytes (a medium that fails inside
// its own geometry is the surface test's to find) nor above limitBytes.
std::uint64_t SearchReadableEnd(const ProbeBounds& bounds,
                                const std::function<bool(std::uint64_t offset)>& readSector);

} // namespace quilvorn::storage
