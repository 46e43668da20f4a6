#include "fake_layout.h"

#include "storage/units.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <random>

namespace quilvorn::engines {

namespace {

using storage::kMiB;

std::uint64_t roundDown(std::uint64_t value, std::uint64_t unit) {
    return value / unit * unit;
}

// value, or when it is 0 the default of fraction of the card up to limit, as whole units.
std::uint64_t chosen(std::uint64_t value, std::uint64_t cardBytes, std::uint64_t divisor,
                     std::uint64_t limit, std::uint64_t unit) {
    const std::uint64_t bytes = value != 0 ? value : std::min(cardBytes / divisor, limit);
    return std::max(unit, roundDown(bytes, unit));
}

// Places that meet across a tail window of any width: a dense run of m places ending at the
// card's last place, and single places every m places below it. Any distance up to the span is
// then, give or take a place, the distance from a place of the run to one of the single places,
// so an address past the card's real end and the one a window's width below it both hold
// stamps, whatever the width. They join the samples; a jittered sample they overlap goes.
void addRuler(FakeLayout& layout, std::uint64_t last) {
    const std::uint64_t place = layout.placeBytes;
    const std::uint64_t low = layout.flushArea.end;
    if (last < low + 2 * place) {
        return;
    }
    const std::uint64_t places = (last - low) / place;
    auto run = static_cast<std::uint64_t>(std::sqrt(static_cast<double>(places)));
    while (run * run < places) {
        ++run;
    }
    std::vector<ByteSpan> ruler;
    for (std::uint64_t i = 0; i < run && last >= low + i * place; ++i) {
        ruler.push_back({last - i * place, last - i * place + place});
    }
    for (std::uint64_t at = last - run * place; at >= low && at + place <= last;
         at -= run * place) {
        ruler.push_back({at, at + place});
        if (at < run * place) {
            break;
        }
    }
    std::sort(ruler.begin(), ruler.end(),
              [](const ByteSpan& a, const ByteSpan& b) { return a.begin < b.begin; });
    std::vector<ByteSpan> samples;
    std::merge(layout.samples.begin(), layout.samples.end(), ruler.begin(), ruler.end(),
               std::back_inserter(samples),
               [](const ByteSpan& a, const ByteSpan& b) { return a.begin < b.begin; });
    layout.samples.clear();
    for (const ByteSpan& sample : samples) {
        const bool inRuler = std::binary_search(
            ruler.begin(), ruler.end(), sample,
            [](const ByteSpan& a, const ByteSpan& b) { return a.begin < b.begin; });
        if (!layout.samples.empty() && layout.samples.back().overlaps(sample)) {
            if (!inRuler) {
                continue;
            }
            layout.samples.back() = sample; // the ruler's place stays
            continue;
        }
        layout.samples.push_back(sample);
    }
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
    // A write cache up to the largest seen in fakes is pushed out by the settling on a card of
    // any size: half of each flush lands at the card's end, so the second reading comes after
    // 64 MiB there, however small the card (smaller areas are written round more than once).
    layout.flushStartBytes =
        chosen(sizes.flushStartBytes, kLargestCacheBytes, 1, kLargestCacheBytes, place);
    layout.flushCapBytes = std::max(2 * layout.flushStartBytes,
                                    chosen(sizes.flushCapBytes, cardBytes, 4, 1024 * kMiB, place));
    layout.leastFlushBytes = std::min(layout.flushStartBytes, 4 * kMiB);
    // Bigger flushes go round the area more than once.
    const std::uint64_t area =
        std::min({layout.flushCapBytes, 256 * kMiB, roundDown(cardBytes / 4, place)});
    layout.flushArea = {band, band + std::max(place, area)};
    // As much again at the card's end, among the last samples: a fake keeps no storage there,
    // and a write cache that only writes without storage push out lets go there.
    layout.highFlushArea = {roundDown(cardBytes - std::max(place, area), place), cardBytes};

    // One sample per cell above the flush area, the last place of the card besides. Every
    // sample starts on a multiple of one unit, a power of two up to 1 MiB and at most a cell:
    // addresses past a window that is a multiple or a divisor of the unit then fold onto a few
    // places of the window, so that samples meet there however small the window is.
    const std::uint64_t last = roundDown(cardBytes - place, sectorBytes);
    // One sample per 256 KiB of a small card (at least 256), at most 1024: enough to find a
    // patch of a MiB, while the narrowing steps find the exact end.
    const std::uint32_t count =
        sizes.samples != 0
            ? sizes.samples
            : static_cast<std::uint32_t>(std::clamp<std::uint64_t>(cardBytes >> 18, 256, 1024));
    std::mt19937_64 random(seed);
    if (layout.flushArea.end + place <= last && count > 1) {
        const std::uint64_t span = (last - layout.flushArea.end) / (count - 1);
        std::uint64_t unit = place;
        while (2 * unit <= std::min(span, kMiB)) {
            unit *= 2;
        }
        const std::uint64_t first = (layout.flushArea.end + unit - 1) / unit * unit;
        const std::uint64_t cell = std::max(unit, roundDown(span, unit));
        for (std::uint64_t start = first; start + place <= last; start += cell) {
            const std::uint64_t room = std::min(cell, last - start) - place;
            const std::uint64_t at =
                start + std::uniform_int_distribution<std::uint64_t>(0, room / unit)(random) * unit;
            layout.samples.push_back({at, at + place});
        }
    }
    layout.samples.push_back({last, last + place});
    addRuler(layout, last);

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
