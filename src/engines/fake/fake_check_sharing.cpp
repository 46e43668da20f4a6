#include "engines/fake/fake_check_run.h"
#include "engines/fake/fake_texts.h"

#include <algorithm>

namespace quilvorn::engines::fakecheck {

namespace {

constexpr std::size_t kPeriodCandidates = 8; // alias pairs tried as the period's reference

} // namespace

// Whether addresses seen sharing storage still do once the card has written elsewhere: a
// stamp written at the higher address of a pair, then writes below (the card's own data read
// and written back), and the lower address must hold that stamp. Storage that two addresses
// share keeps it; a cache that answers for addresses without storage lets it go.
storage::Result<bool> FakeCheck::sharingKeepsData(const std::vector<AliasPair>& pairs) {
    constexpr std::size_t kPairs = 4;
    enter(FakePhase::FindingPeriod);
    const std::uint64_t sector = m_layout.sectorBytes;
    std::vector<AliasPair> tried;
    std::uint64_t common = 0;
    for (const AliasPair& pair : pairs) {
        const std::uint64_t low = pair.low() / sector * sector;
        const std::uint64_t high = pair.high() / sector * sector;
        if (tried.size() < kPairs && low != high &&
            std::none_of(tried.begin(), tried.end(), [&](const AliasPair& t) {
                return t.at == low || t.held == high || t.at == high || t.held == low;
            })) {
            tried.push_back({low, high});
            common = GreatestCommonDivisor(common, high - low);
        }
    }
    std::vector<ByteSpan> highs, lows;
    for (const AliasPair& pair : tried) {
        lows.push_back({pair.at, pair.at + sector});
        highs.push_back({pair.held, pair.held + sector});
    }
    const std::uint64_t round = nextRound();
    std::vector<SectorRun> unwritten;
    if (auto done = m_io->stamp(highs, round, FakePhase::FindingPeriod, unwritten); !done) {
        return tl::unexpected(done.error());
    }
    enter(FakePhase::Flushing);
    std::vector<ByteSpan> avoid = highs;
    avoid.insert(avoid.end(), lows.begin(), lows.end());
    const std::vector<ByteSpan> below = {m_layout.flushArea};
    // Sized by what the card showed: where the settling saw no write cache, the least flush
    // (the writes from the card's start below take the slots); where it saw one, as much as the
    // distance between the pairs, a multiple of such a cache's size.
    const bool cacheSeen = m_report.writeCacheSeen;
    const std::uint64_t amount =
        cacheSeen ? std::min(m_layout.flushArea.size(), std::max(m_probeFlushBytes, common))
                  : m_probeFlushBytes;
    if (auto written = m_io->flush(below, amount, avoid, round, true); !written) {
        return tl::unexpected(written.error());
    }
    // A cache with a slot per address modulo its size lets go of a slot only when a place with
    // storage takes it: so every address from the card's start up to the lowest of the pairs
    // (which lie past the storage if the cache answered for them) is read and written back,
    // up to the distance between the pairs, a multiple of such a cache's size.
    std::uint64_t lowest = m_report.advertisedBytes;
    for (const AliasPair& pair : tried) {
        lowest = std::min(lowest, pair.at);
    }
    const std::uint64_t start = std::min({lowest, common, kLargestCacheBytes}) / sector * sector;
    if (start != 0) {
        const std::vector<ByteSpan> first = {{0, start}};
        if (auto written = m_io->flush(first, start, avoid, round, true); !written) {
            return tl::unexpected(written.error());
        }
    }
    enter(FakePhase::FindingPeriod);
    std::vector<SectorRun> runs;
    if (auto done = m_io->readBack(lows, round, FakePhase::FindingPeriod, runs); !done) {
        return tl::unexpected(done.error());
    }
    return std::any_of(runs.begin(), runs.end(), [&](const SectorRun& run) {
        return run.fate == SectorFate::Alias &&
               std::any_of(tried.begin(), tried.end(), [&](const AliasPair& pair) {
                   return pair.at == run.begin && pair.held == run.heldOffset;
               });
    });
}

// The distances between addresses that share storage are multiples of the period; the period
// is the smallest divisor d of their greatest common divisor for which an address and the one
// d above it read the same stamp.
Status FakeCheck::findPeriod(const std::vector<AliasPair>& pairs) {
    enter(FakePhase::FindingPeriod);
    const std::uint64_t sector = m_layout.sectorBytes;
    std::uint64_t common = 0;
    for (const AliasPair& pair : pairs) {
        common = GreatestCommonDivisor(common, pair.distance());
    }
    if (common == 0 || common % sector != 0) {
        return {};
    }
    storage::AlignedBuffer reference(sector), other(sector);
    std::vector<AliasPair> tried;
    for (const AliasPair& pair : pairs) {
        if (tried.size() == kPeriodCandidates) {
            break;
        }
        const std::uint64_t low = pair.low() / sector * sector;
        if (std::any_of(tried.begin(), tried.end(),
                        [&](const AliasPair& t) { return t.low() / sector * sector == low; })) {
            continue;
        }
        tried.push_back(pair);
        auto read = m_io->readRaw(low, reference.span());
        if (!read) {
            return tl::unexpected(read.error());
        }
        const StampReading stamp = ReadStamp(reference.span().first(kStampBytes), m_salt, low, 0);
        if (!*read || (stamp.state != StampState::Alias && stamp.state != StampState::Own &&
                       stamp.state != StampState::OtherRound)) {
            continue;
        }
        std::uint64_t index = 0;
        for (const std::uint64_t units : DivisorsOf(common / sector)) {
            const std::uint64_t distance = units * sector;
            if (low + distance + sector > m_report.advertisedBytes) {
                break;
            }
            if (auto go = m_io->checkPoint(FakePhase::FindingPeriod, index++); !go) {
                return go;
            }
            auto again = m_io->readRaw(low + distance, other.span());
            if (!again) {
                return tl::unexpected(again.error());
            }
            if (*again && std::equal(reference.data(), reference.data() + sector, other.data())) {
                m_report.periodBytes = distance;
                note(DescribePeriod(distance, low));
                return {};
            }
        }
    }
    return {};
}

// Where the repeating begins: p repeats once a stamp written at p + period is read at p (as
// the stamp of any address the period away: other probes may land there too). Every address
// from the window's start on repeats, none below it.
Status FakeCheck::findWindowStart(std::uint64_t period, std::uint64_t knownAliased) {
    enter(FakePhase::FindingWindow);
    const std::uint64_t sector = m_layout.sectorBytes;
    std::uint64_t aliased = knownAliased / sector * sector;
    std::optional<std::uint64_t> notAliased;
    storage::AlignedBuffer buffer(sector);
    while (true) {
        const std::uint64_t from = notAliased ? *notAliased + sector : 0;
        if (from >= aliased) {
            break;
        }
        const std::vector<std::uint64_t> points =
            spreadOver(from, aliased, NarrowingPlaces(m_layout, aliased - from), sector);
        std::vector<std::uint64_t> targets;
        for (const std::uint64_t p : points) {
            targets.push_back(p + period);
        }
        const std::uint64_t round = nextRound();
        const std::vector<ByteSpan> written = sectorsAt(targets);
        std::vector<SectorRun> unwritten;
        if (auto done = m_io->stamp(written, round, FakePhase::FindingWindow, unwritten); !done) {
            return done;
        }
        std::vector<ByteSpan> probes = sectorsAt(points);
        std::vector<ByteSpan> avoid = probes;
        avoid.insert(avoid.end(), written.begin(), written.end());
        if (auto done = flushAfterProbes(avoid); !done) {
            return done;
        }
        enter(FakePhase::FindingWindow);
        std::optional<std::uint64_t> lowestAliased;
        std::optional<std::uint64_t> highestClear;
        for (const std::uint64_t p : points) {
            if (auto go = m_io->checkPoint(FakePhase::FindingWindow, p); !go) {
                return go;
            }
            auto read = m_io->readRaw(p, buffer.span());
            if (!read) {
                return tl::unexpected(read.error());
            }
            const StampReading stamp =
                ReadStamp(buffer.span().first(kStampBytes), m_salt, p, round);
            const bool repeats =
                *read && stamp.state == StampState::Alias &&
                (stamp.offset > p ? stamp.offset - p : p - stamp.offset) % period == 0;
            m_progress->placesChecked.fetch_add(1, std::memory_order_relaxed);
            if (repeats) {
                lowestAliased = std::min(lowestAliased.value_or(p), p);
            } else if (!lowestAliased) {
                highestClear = p;
            }
        }
        aliased = lowestAliased.value_or(aliased);
        if (highestClear && *highestClear < aliased) {
            notAliased = highestClear;
        }
        if (!lowestAliased && !highestClear) {
            break;
        }
    }
    m_report.windowStartBytes = aliased;
    return {};
}

} // namespace quilvorn::engines::fakecheck
