#include "fake_layout.h"

#include <algorithm>
#include <cmath>
#include <random>

namespace quilvorn::engines {

namespace {

constexpr std::uint64_t kMiB = 1ull << 20;

std::uint64_t roundDown(std::uint64_t value, std::uint64_t unit) {
    return value / unit * unit;
}

// value, or when it is 0 the default of fraction of the card up to limit, as whole units.
std::uint64_t chosen(std::uint64_t value, std::uint64_t cardBytes, std::uint64_t divisor,
                     std::uint64_t limit, std::uint64_t unit) {
    const std::uint64_t bytes = value != 0 ? value : std::min(cardBytes / divisor, limit);
    return std::max(unit, roundDown(bytes, unit));
}

} // namespace

FakeLayout MakeFakeLayout(std::uint64_t cardBytes, std::uint32_t sectorBytes,
                          const FakeCheckSizes& sizes, std::uint64_t seed) {
    FakeLayout layout;
    layout.cardBytes = cardBytes;
    layout.sectorBytes = sectorBytes;
    const std::uint64_t place = std::max<std::uint64_t>(4096, sectorBytes);
    layout.placeBytes = place;
    layout.batchPlaces = sizes.batchPlaces;

    const std::uint64_t band = chosen(sizes.bandBytes, cardBytes, 16, 64 * kMiB, place);
    layout.band = {0, band};
    layout.flushStartBytes = chosen(sizes.flushStartBytes, cardBytes, 8, 64 * kMiB, place);
    layout.flushCapBytes = std::max(layout.flushStartBytes,
                                    chosen(sizes.flushCapBytes, cardBytes, 4, 1024 * kMiB, place));
    layout.leastFlushBytes = std::min(layout.flushStartBytes, 4 * kMiB);
    // Bigger flushes go round the area more than once.
    const std::uint64_t area =
        std::min({layout.flushCapBytes, 256 * kMiB, roundDown(cardBytes / 4, place)});
    layout.flushArea = {band, band + std::max(place, area)};

    // One sample per cell above the flush area, the last place of the card besides. Cells
    // wider than a few MiB place their sample on a whole MiB, so that samples that a small
    // window folds together meet on the same sectors.
    const std::uint64_t last = roundDown(cardBytes - place, sectorBytes);
    const std::uint64_t first = layout.flushArea.end;
    // One sample per 256 KiB of a small card (at least 256), at most 1024: enough to find a
    // patch of a MiB, while the narrowing steps find the exact end.
    const std::uint32_t count =
        sizes.samples != 0
            ? sizes.samples
            : static_cast<std::uint32_t>(std::clamp<std::uint64_t>(cardBytes >> 18, 256, 1024));
    std::mt19937_64 random(seed);
    if (first + place <= last && count > 1) {
        const std::uint64_t cell = std::max(place, roundDown((last - first) / (count - 1), place));
        const std::uint64_t jitter = cell >= 4 * kMiB ? kMiB : place;
        for (std::uint64_t start = first; start + place <= last; start += cell) {
            const std::uint64_t room = std::min(cell, last - start) - place;
            const std::uint64_t at =
                start +
                std::uniform_int_distribution<std::uint64_t>(0, room / jitter)(random) * jitter;
            layout.samples.push_back({at, at + place});
        }
    }
    layout.samples.push_back({last, last + place});

    for (std::uint64_t at = band; at + place <= cardBytes; at += band) {
        layout.scan.push_back({at, at + place});
    }
    return layout;
}

std::size_t NarrowingPlaces(const FakeLayout& layout, std::uint64_t rangeBytes) {
    constexpr std::uint64_t kLeast = 255;
    constexpr std::uint64_t kMost = 1023;
    if (layout.batchPlaces != 0) {
        return layout.batchPlaces;
    }
    const std::uint64_t sectors = rangeBytes / layout.sectorBytes;
    if (sectors <= kMost) {
        return static_cast<std::size_t>(std::max<std::uint64_t>(sectors, 1));
    }
    auto root = static_cast<std::uint64_t>(std::sqrt(static_cast<double>(sectors)));
    while (root * root < sectors) {
        ++root;
    }
    return static_cast<std::size_t>(std::clamp(root, kLeast, kMost));
}

} // namespace quilvorn::engines
