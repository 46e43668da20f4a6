#pragma once

// Shared by the capacity check's tests: the simulated fakes they run on, a hash of what a
// device reads back (read errors included), and a receiver that can stop the check at a
// chosen phase.

#include "engines/fake/fake_check.h"
#include "storage/aligned_buffer.h"
#include "support/simulated_media.h"
#include "support/test_media_sweep.h"

#include <atomic>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace quilvorn::testing {

inline constexpr std::uint64_t kMiBytes = 1ull << 20;

// One simulated card and the verdict the check must give on it.
struct FakeCase {
    const char* name;
    SimCardConfig card;
    engines::FakeVerdict verdict;
    std::uint64_t realBytes; // fake: the real capacity; damaged: the first bad byte
    // The simulated card alters what it reads back without storing it (a corrupt range, or a
    // cache answering for addresses without storage with whatever was written last): no check
    // that writes back what it read can leave such a card as it found it.
    bool readsAltered = false;
    engines::FakeCheckSizes sizes{}; // zeros: the check's own choice
    // Set where the check is known to give the wrong verdict: the case is skipped, saying so.
    const char* knownWrong = nullptr;
};

inline void PrintTo(const FakeCase& c, std::ostream* os) {
    *os << c.name;
}

inline SimCardConfig fakeCard(std::uint64_t advertisedMiB, std::uint64_t realBytes, FakeKind kind,
                              LimboReadBack readBack = LimboReadBack::Zeros) {
    SimCardConfig card;
    card.advertisedBytes = advertisedMiB * kMiBytes;
    card.realBytes = realBytes;
    card.fake = kind;
    card.readBack = readBack;
    return card;
}

inline SimCardConfig withCache(SimCardConfig card, std::uint64_t cacheBytes,
                               CacheKind kind = CacheKind::Recent) {
    card.writeCacheBytes = cacheBytes;
    card.writeCacheKind = kind;
    return card;
}

// Few samples, so that cells are wider than a small window.
inline engines::FakeCheckSizes fewSamples(std::uint32_t samples) {
    engines::FakeCheckSizes sizes;
    sizes.samples = samples;
    return sizes;
}

inline SimCardConfig withWindow(SimCardConfig card, std::uint64_t windowBytes) {
    card.windowBytes = windowBytes;
    return card;
}

inline SimCardConfig withMask(SimCardConfig card, std::uint64_t maskBytes) {
    card.maskBytes = maskBytes;
    return card;
}

// Reads and writes of [begin, end) fail, as on a card with a bad patch.
inline SimCardConfig withBadRange(SimCardConfig card, std::uint64_t begin, std::uint64_t end) {
    card.readErrors.push_back({begin, end});
    card.writeErrors.push_back({begin, end});
    return card;
}

inline SimCardConfig withCorruptRange(SimCardConfig card, std::uint64_t begin, std::uint64_t end) {
    card.corrupt.push_back({begin, end});
    return card;
}

// Fills the real storage with bytes that differ everywhere (quickly: cards of hundreds of MiB).
inline void fillDistinct(MemoryDevice& device, std::uint64_t seed = 7) {
    auto& bytes = device.contents();
    std::uint64_t state = seed;
    for (std::size_t at = 0; at + 8 <= bytes.size(); at += 8) {
        state += 0x9e3779b97f4a7c15ull;
        const std::uint64_t word = (state ^ (state >> 31)) * 0xbf58476d1ce4e5b9ull;
        std::memcpy(bytes.data() + at, &word, 8);
    }
}

// Every kind of fake, real sizes that are and are not powers of two, a few MiB up to most of
// the card, write caches that every write, only lost writes or any write pushes out, windows
// smaller than the distance between samples, a genuine card, two with a bad patch in the
// middle and two whose end fails.
inline const std::vector<FakeCase>& FakeCases() {
    constexpr std::uint64_t kMiB = kMiBytes;
    static const std::vector<FakeCase> cases = {
        {"Genuine", fakeCard(64, 0, FakeKind::Wrap), engines::FakeVerdict::Genuine, 64 * kMiB},
        {"WrapPowerOfTwo", fakeCard(64, 16 * kMiB, FakeKind::Wrap), engines::FakeVerdict::Fake,
         16 * kMiB},
        {"WrapThreeQuarters", fakeCard(64, 48 * kMiB, FakeKind::Wrap), engines::FakeVerdict::Fake,
         48 * kMiB},
        {"WrapOddSize", fakeCard(96, 70 * kMiB + 3 * 512, FakeKind::Wrap),
         engines::FakeVerdict::Fake, 70 * kMiB + 3 * 512},
        {"WrapFewMiB", fakeCard(64, 3 * kMiB, FakeKind::Wrap), engines::FakeVerdict::Fake,
         3 * kMiB},
        {"LimboZeros", fakeCard(64, 40 * kMiB, FakeKind::Limbo), engines::FakeVerdict::Fake,
         40 * kMiB},
        {"LimboOnesFewMiB", fakeCard(64, 5 * kMiB, FakeKind::Limbo, LimboReadBack::Ones),
         engines::FakeVerdict::Fake, 5 * kMiB},
        {"LimboGarbage", fakeCard(64, 50 * kMiB + 4096, FakeKind::Limbo, LimboReadBack::Garbage),
         engines::FakeVerdict::Fake, 50 * kMiB + 4096},
        {"LimboReadErrors", fakeCard(64, 30 * kMiB, FakeKind::Limbo, LimboReadBack::Error),
         engines::FakeVerdict::Fake, 30 * kMiB},
        {"LimboCached", withCache(fakeCard(128, 48 * kMiB, FakeKind::Limbo), 6 * kMiB),
         engines::FakeVerdict::Fake, 48 * kMiB},
        {"LimboCachedFewMiB",
         withCache(fakeCard(64, 3 * kMiB, FakeKind::Limbo, LimboReadBack::Garbage), 2 * kMiB),
         engines::FakeVerdict::Fake, 3 * kMiB},
        {"LimboDroppedCacheLarge",
         withCache(fakeCard(512, 40 * kMiB, FakeKind::Limbo), 48 * kMiB, CacheKind::Dropped),
         engines::FakeVerdict::Fake, 40 * kMiB},
        {"LimboDroppedCacheTensOfMiB",
         withCache(fakeCard(256, 24 * kMiB, FakeKind::Limbo, LimboReadBack::Garbage), 20 * kMiB,
                   CacheKind::Dropped),
         engines::FakeVerdict::Fake, 24 * kMiB},
        {"LimboDroppedCacheFewMiB",
         withCache(fakeCard(128, 60 * kMiB, FakeKind::Limbo), 3 * kMiB, CacheKind::Dropped),
         engines::FakeVerdict::Fake, 60 * kMiB},
        {"LimboDroppedCacheBeyondTheFlushCap",
         withCache(fakeCard(71, 4 * kMiB + 4096, FakeKind::Limbo, LimboReadBack::Ones), 18 * kMiB,
                   CacheKind::Dropped),
         engines::FakeVerdict::Fake, 4 * kMiB + 4096},
        {"LimboDroppedCacheOverASmallCard",
         withCache(fakeCard(48, 2 * kMiB, FakeKind::Limbo), 20 * kMiB, CacheKind::Dropped),
         engines::FakeVerdict::Fake, 2 * kMiB},
        {"LimboLooseCacheReadErrors",
         withCache(fakeCard(126, 27 * kMiB + 503296, FakeKind::Limbo, LimboReadBack::Error),
                   4 * kMiB, CacheKind::Loose),
         engines::FakeVerdict::Fake, 27 * kMiB + 503296, true},
        {"LimboLooseCacheEchoesOthers",
         withCache(fakeCard(170, 19 * kMiB + 349184, FakeKind::Limbo), 7 * kMiB, CacheKind::Loose),
         engines::FakeVerdict::Fake, 19 * kMiB + 349184, true},
        {"LimboLooseCache",
         withCache(fakeCard(512, 64 * kMiB, FakeKind::Limbo), 64 * kMiB, CacheKind::Loose),
         engines::FakeVerdict::Fake, 64 * kMiB, true},
        {"LimboLooseCacheOddEnd",
         withCache(fakeCard(192, 50 * kMiB + 512, FakeKind::Limbo, LimboReadBack::Ones), 8 * kMiB,
                   CacheKind::Loose),
         engines::FakeVerdict::Fake, 50 * kMiB + 512, true},
        {"LimboLooseCacheAsLargeAsTheStorage",
         withCache(fakeCard(122, 4023808, FakeKind::Limbo), 4023808, CacheKind::Loose),
         engines::FakeVerdict::Fake, 4023808, true},
        {"LimboReadErrorsLooseCacheOfNineMiB",
         withCache(fakeCard(68, 20759552, FakeKind::Limbo, LimboReadBack::Error), 9 * kMiB,
                   CacheKind::Loose),
         engines::FakeVerdict::Fake, 20759552, true},
        {"TailWindowNarrowerThanSamples",
         withWindow(fakeCard(256, 200 * kMiB, FakeKind::Window), 2 * kMiB),
         engines::FakeVerdict::Fake, 200 * kMiB, false, fewSamples(32)},
        {"TailWindowOfFewSectors",
         withWindow(fakeCard(128, 90 * kMiB + 4096, FakeKind::Window), 64 * 1024),
         engines::FakeVerdict::Fake, 90 * kMiB + 4096, false, fewSamples(24)},
        {"TailWindowWideCells", withWindow(fakeCard(256, 160 * kMiB, FakeKind::Window), 28 * kMiB),
         engines::FakeVerdict::Fake, 160 * kMiB, false, fewSamples(40)},
        {"TailWindow", withWindow(fakeCard(128, 62 * kMiB, FakeKind::Window), 2 * kMiB),
         engines::FakeVerdict::Fake, 62 * kMiB},
        {"WideTailWindow", withWindow(fakeCard(160, 100 * kMiB, FakeKind::Window), 28 * kMiB),
         engines::FakeVerdict::Fake, 100 * kMiB},
        // The addresses past the end reach less than a window's width, and the width is no
        // multiple or divisor of the samples' grid.
        {"TailWindowOfOddWidth", withWindow(fakeCard(168, 149499904, FakeKind::Window), 26804224),
         engines::FakeVerdict::Fake, 149499904},
        {"Chain", withMask(fakeCard(128, 48 * kMiB, FakeKind::Chain), 64 * kMiB),
         engines::FakeVerdict::Fake, 48 * kMiB},
        {"ChainFewMiB",
         withMask(fakeCard(128, 5 * kMiB, FakeKind::Chain, LimboReadBack::Garbage), 64 * kMiB),
         engines::FakeVerdict::Fake, 5 * kMiB},
        {"IoErrorTail", fakeCard(64, 20 * kMiB, FakeKind::ErrorTail), engines::FakeVerdict::Fake,
         20 * kMiB},
        {"IoErrorTailBelowEverySample", fakeCard(128, 5 * kMiB, FakeKind::ErrorTail),
         engines::FakeVerdict::Fake, 5 * kMiB},
        {"BadRangeInTheMiddle", withBadRange(fakeCard(64, 0, FakeKind::Wrap), 30 * kMiB, 31 * kMiB),
         engines::FakeVerdict::Damaged, 30 * kMiB},
        {"CorruptRangeInTheMiddle",
         withCorruptRange(fakeCard(64, 0, FakeKind::Wrap), 20 * kMiB, 22 * kMiB),
         engines::FakeVerdict::Damaged, 20 * kMiB, true},
        {"BadLastMiB", withBadRange(fakeCard(64, 0, FakeKind::Wrap), 63 * kMiB, 64 * kMiB),
         engines::FakeVerdict::Damaged, 63 * kMiB},
        {"BadLastSector", withBadRange(fakeCard(64, 0, FakeKind::Wrap), 64 * kMiB - 512, 64 * kMiB),
         engines::FakeVerdict::Damaged, 64 * kMiB - 512},
    };
    return cases;
}

// A hash of everything the device reads back; a piece of 64 KiB that cannot be read counts
// as a marker (the simulated bad patches and error tails are whole MiB).
inline std::uint64_t readBackHash(storage::BlockDevice& device) {
    std::uint64_t hash = 1469598103934665603ull;
    auto add = [&](std::span<const std::byte> bytes) {
        for (std::size_t at = 0; at + 8 <= bytes.size(); at += 8) {
            std::uint64_t word = 0;
            std::memcpy(&word, bytes.data() + at, 8);
            hash = (hash ^ word) * 0x100000001b3ull + (hash >> 29);
        }
    };
    constexpr std::size_t kPiece = 64 * 1024;
    storage::AlignedBuffer chunk(kMiBytes);
    for (std::uint64_t at = 0; at < device.sizeBytes(); at += kMiBytes) {
        const std::size_t size =
            static_cast<std::size_t>(std::min<std::uint64_t>(kMiBytes, device.sizeBytes() - at));
        if (auto read = device.readAt(at, chunk.span().first(size)); read && *read == size) {
            add(chunk.span().first(size));
            continue;
        }
        for (std::uint64_t p = at; p < at + size; p += kPiece) {
            const std::size_t piece = std::min<std::size_t>(kPiece, at + size - p);
            if (auto read = device.readAt(p, chunk.span().first(piece)); read) {
                add(chunk.span().first(piece));
            } else {
                hash = (hash ^ 0xE10) * 0x100000001b3ull;
            }
        }
    }
    return hash;
}

// A directory for undo journals, in memory (journals are synced often), removed at the end.
class JournalDirectory {
public:
    JournalDirectory() {
        std::string dir =
            (std::filesystem::path("/dev/shm") / (testMediaStem("journal") + "XXXXXX")).string();
        if (::mkdtemp(dir.data()) != nullptr) {
            m_path = dir;
        }
    }
    JournalDirectory(const JournalDirectory&) = delete;
    JournalDirectory& operator=(const JournalDirectory&) = delete;
    ~JournalDirectory() { std::filesystem::remove_all(m_path); }

    const std::filesystem::path& path() const { return m_path; }
    std::size_t files() const {
        std::size_t count = 0;
        for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(m_path)) {
            ++count;
        }
        return count;
    }

private:
    std::filesystem::path m_path;
};

// Records the notes; stops the check when it reaches the chosen phase for the chosen time.
class StoppingSink : public engines::FakeCheckSink {
public:
    void onNote(const std::string& text) override { notes.push_back(text); }
    void onCheckPoint(engines::FakePhase phase, std::uint64_t) override {
        phases.push_back(phase);
        if (stopIn && *stopIn == phase && ++m_seen >= stopAfter) {
            stop.store(1);
        }
    }

    std::atomic<int> stop{0};
    std::optional<engines::FakePhase> stopIn;
    std::size_t stopAfter = 1; // the check point of that phase to stop at
    std::vector<std::string> notes;
    std::vector<engines::FakePhase> phases;

private:
    std::size_t m_seen = 0;
};

} // namespace quilvorn::testing
