#pragma once

// Where the capacity check writes and reads on a card of a given size:
//
//   0        band         flush area              samples, one per cell, jittered       end
//   |stamped densely|written to push out caches|  s   s    s   s     s  s   s  [s   s|last]
//   scan reads:  |         |         |         |         |         |  (every ba[nd width) ]
//                                                                    high flush area ^
//
// The band is the reference: written last, it lands on every sample whose address repeats
// within a band's width above the period, and every scan read past the period lands on it.
// Among the samples, a dense run at the card's end and single places spaced by its length
// below it meet across a tail window of any width.
// The flush areas are never stamped (the high one is written round the samples in it), so
// rewriting them cannot refresh a stamp in a cache.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace quilvorn::engines {

// The largest write cache the check expects in front of a card (fakes carry 3 to 63 MB).
inline constexpr std::uint64_t kLargestCacheBytes = 64ull << 20;

// Sizes the check may be given instead of its own choice (0: its own).
struct FakeCheckSizes {
    std::uint64_t bandBytes = 0;       // default: 1/16 of the card, at most 64 MiB
    std::uint64_t flushStartBytes = 0; // default: kLargestCacheBytes
    std::uint64_t flushCapBytes =
        0;                     // default: 1/4 of the card, at most 1 GiB, at least twice the start
    std::uint32_t samples = 0; // default: one per 256 KiB, 256 to 1024
    std::uint32_t batchPlaces = 0; // places written per narrowing step; default NarrowingPlaces
};

struct ByteSpan {
    std::uint64_t begin = 0;
    std::uint64_t end = 0; // exclusive
    [[nodiscard]] std::uint64_t size() const { return end - begin; }
    [[nodiscard]] bool overlaps(const ByteSpan& other) const {
        return begin < other.end && other.begin < end;
    }
};

struct FakeLayout {
    std::uint64_t cardBytes = 0;
    std::uint32_t sectorBytes = 512;
    std::uint64_t placeBytes = 4096;
    ByteSpan band;
    ByteSpan flushArea;
    ByteSpan highFlushArea;        // the same size, at the card's end
    std::vector<ByteSpan> samples; // ascending, the last one ends at the card's end
    std::vector<ByteSpan> scan;    // read only
    std::uint64_t flushStartBytes = 0;
    std::uint64_t flushCapBytes = 0;
    std::uint64_t leastFlushBytes = 0; // written after every narrowing step in any case
    std::uint32_t batchPlaces = 0;     // 0: NarrowingPlaces
};

// How many places a narrowing step over rangeBytes writes: every sector of a range of up to
// 1023 sectors, else the square root of its sectors (255 to 1023), so that two steps take a
// cell between samples down to one sector.
std::size_t NarrowingPlaces(const FakeLayout& layout, std::uint64_t rangeBytes);

// The smallest card the check works on.
inline constexpr std::uint64_t kLeastCardBytes = 1u << 20;

// The layout for a card of cardBytes (at least kLeastCardBytes) with sectors of sectorBytes;
// seed picks the jitter.
FakeLayout MakeFakeLayout(std::uint64_t cardBytes, std::uint32_t sectorBytes,
                          const FakeCheckSizes& sizes, std::uint64_t seed);

} // namespace quilvorn::engines
