#include "engines/fake/fake_check_run.h"
#include "engines/fake/fake_texts.h"

#include <algorithm>

namespace quilvorn::engines::fakecheck {

namespace {

constexpr std::uint64_t kPlacesBelowLoss = 8; // checked again under the loss for a cache's echoes

// The readings of the span that kept data, their own or another place's, count as lost from now
// on: a cache answered for them.
void EchoesOf(std::vector<SectorRun>& runs, const ByteSpan& span) {
    std::vector<SectorRun> pieces;
    for (SectorRun& run : runs) {
        if (IsLost(run.fate) || !span.overlaps({run.begin, run.end})) {
            continue;
        }
        if (run.begin < span.begin) {
            SectorRun below = run;
            below.end = span.begin;
            pieces.push_back(below);
        }
        if (run.end > span.end) {
            SectorRun above = run;
            above.begin = span.end;
            pieces.push_back(above);
        }
        run.begin = std::max(run.begin, span.begin);
        run.end = std::min(run.end, span.end);
        run.fate = SectorFate::Foreign;
    }
    runs.insert(runs.end(), pieces.begin(), pieces.end());
}

} // namespace

// Up to `count` sector addresses spread evenly over [from, to), sector aligned, from first.
std::vector<std::uint64_t> spreadOver(std::uint64_t from, std::uint64_t to, std::size_t count,
                                      std::uint64_t sector) {
    std::vector<std::uint64_t> points;
    const std::uint64_t sectors = (to - from) / sector;
    if (sectors <= count) {
        for (std::uint64_t i = 0; i < sectors; ++i) {
            points.push_back(from + i * sector);
        }
        return points;
    }
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint64_t at = from + (sectors * i / count) * sector;
        if (points.empty() || points.back() != at) {
            points.push_back(at);
        }
    }
    return points;
}

// Stamps again the places that kept data above lossStart (and the one just below it), writes
// as much as the largest write cache holds both above lossStart and below it, and reads them once
// more. Those that lose their data now were a cache's echoes: their readings count as lost.
// True when there were any.
storage::Result<bool> FakeCheck::echoesAbove(std::uint64_t lossStart) {
    constexpr std::size_t kMostPlaces = 64;
    enter(FakePhase::FindingEnd);
    const std::uint64_t sector = m_layout.sectorBytes;
    const std::vector<SectorRun> all = seenAndProbed();
    std::vector<std::uint64_t> places;
    for (const SectorRun& run : all) {
        if (!IsLost(run.fate) && run.end > lossStart) {
            places.push_back(std::max(run.begin, lossStart) / sector * sector);
        }
    }
    std::sort(places.begin(), places.end());
    places.erase(std::unique(places.begin(), places.end()), places.end());
    if (places.size() > kMostPlaces) {
        std::vector<std::uint64_t> some;
        for (std::size_t i = 0; i < kMostPlaces; ++i) {
            some.push_back(places[i * places.size() / kMostPlaces]);
        }
        places.swap(some);
    }
    // Below the loss: the place just under it and a few spread under that, so that echoes there
    // leave a bound that kept data through the same writes.
    if (lossStart >= sector && HighestKeptBelow(all, lossStart) == lossStart) {
        const std::uint64_t reach = std::min(lossStart, kLargestCacheBytes);
        std::vector<std::uint64_t> below;
        for (std::uint64_t i = kPlacesBelowLoss; i > 0; --i) {
            below.push_back((lossStart - reach * i / kPlacesBelowLoss) / sector * sector);
        }
        below.push_back(lossStart - sector);
        below.erase(std::unique(below.begin(), below.end()), below.end());
        places.insert(places.begin(), below.begin(), below.end());
    }
    const std::vector<ByteSpan> spans = sectorsAt(places);
    const std::uint64_t round = nextRound();
    std::vector<SectorRun> runs;
    // Highest first: the flush goes round these places, so where a cache slot is shared by
    // places of this list alone, the one written last keeps it. The lowest then answers for the
    // others, which read its stamp, where written lowest first a place past the storage would
    // read its own stamp from the slot, as if stored.
    const std::vector<ByteSpan> downward(spans.rbegin(), spans.rend());
    if (auto done = m_io->stamp(downward, round, FakePhase::FindingEnd, runs); !done) {
        return tl::unexpected(done.error());
    }
    // What the narrowing steps wrote for the cache stays the figure unless echoes turn up.
    const std::uint64_t narrowingFlush = m_report.cacheFlushBytes;
    if (auto done = flushAround(lossStart, spans, kLargestCacheBytes); !done) {
        return tl::unexpected(done.error());
    }
    enter(FakePhase::FindingEnd);
    if (auto done = m_io->readBack(spans, round, FakePhase::FindingEnd, runs); !done) {
        return tl::unexpected(done.error());
    }
    std::vector<ByteSpan> echoes;
    m_confirmedKept = 0;
    for (const ByteSpan& place : spans) {
        if (FirstLostBelow(runs, place.end).value_or(place.end) < place.end ||
            !FirstOwnIn(runs, place.begin, place.end)) {
            echoes.push_back(place);
        } else if (echoes.empty()) {
            m_confirmedKept = place.end;
        }
    }
    if (echoes.empty()) {
        m_probed.insert(m_probed.end(), runs.begin(), runs.end());
        m_report.cacheFlushBytes = narrowingFlush;
        return false;
    }
    // Once a cache has answered there, no earlier reading above the loss is taken on trust
    // (only some were checked again), nor one that was an echo below it.
    echoes.push_back({lossStart, m_report.advertisedBytes});
    for (const ByteSpan& echo : echoes) {
        EchoesOf(m_seen, echo);
        EchoesOf(m_probed, echo);
    }
    // Another place's stamp read there now is the cache's too: the slot another write took.
    EchoesOf(runs, {lossStart, m_report.advertisedBytes});
    m_probed.insert(m_probed.end(), runs.begin(), runs.end());
    note(DescribeEchoesAboveLoss(echoes.front().begin, kLargestCacheBytes));
    m_report.writeCacheSeen = true;
    m_echoesAboveLoss = true;
    m_echoes = true;
    m_witnesses.clear();
    return true;
}

// Writes `amount` from `lost` on, where the card keeps no data, and from the card's start, where
// it keeps data, once over what lies below `lost` or as much as the writes above fell short of
// `amount`; each place read and written back as it was: a cache of the last writes, one of
// writes without storage and one whose slots any write takes all let go of what they held.
Status FakeCheck::flushAround(std::uint64_t lost, std::span<const ByteSpan> avoid,
                              std::uint64_t amount) {
    enter(FakePhase::Flushing);
    std::vector<ByteSpan> skip(avoid.begin(), avoid.end());
    skip.insert(skip.end(), m_layout.samples.begin(), m_layout.samples.end());
    const std::uint64_t sector = m_layout.sectorBytes;
    const std::vector<ByteSpan> above = {
        {(lost + sector - 1) / sector * sector, m_report.advertisedBytes}};
    const std::vector<ByteSpan> below = {{0, lost / sector * sector}};
    std::uint64_t flushed = 0;
    if (above.front().size() >= sector) {
        auto written = m_io->flush(above, amount, skip, m_round, true);
        if (!written) {
            return tl::unexpected(written.error());
        }
        flushed = *written;
    }
    // Once over the area below takes every slot of a cache kept per address modulo its size;
    // more is needed only where the writes above fell short of what a cache of the last writes
    // holds.
    const std::uint64_t down =
        std::max(std::min(amount, below.front().size()), amount - std::min(amount, flushed));
    if (below.front().size() >= sector) {
        auto written = m_io->flush(below, down, skip, m_round, true);
        if (!written) {
            return tl::unexpected(written.error());
        }
        flushed += *written;
    }
    m_report.cacheFlushBytes = std::max(m_report.cacheFlushBytes, flushed);
    return {};
}

// The flush area holds no samples: where addresses repeat from `below` on, the storage below
// may still end inside it (a chain's lost addresses before its mask), so it is probed too.
Status FakeCheck::probeFlushArea(std::uint64_t below) {
    const std::uint64_t sector = m_layout.sectorBytes;
    // Without the band, the places under the flush area are probed alike, and the last sector
    // below the repeat: a chain loses the end of each repeat, however little it loses.
    const std::uint64_t from = m_bandStamped ? m_layout.flushArea.begin : 0;
    const std::uint64_t to = std::min(below, m_layout.flushArea.end);
    std::vector<std::uint64_t> points;
    if (from < to) {
        points = spreadOver(from, to, NarrowingPlaces(m_layout, to - from), sector);
    }
    if (!m_bandStamped && below >= sector && (points.empty() || points.back() < below - sector)) {
        points.push_back((below - sector) / sector * sector);
    }
    if (points.empty()) {
        return {};
    }
    enter(FakePhase::FindingEnd);
    const std::vector<ByteSpan> probes = sectorsAt(points);
    const std::uint64_t round = nextRound();
    std::vector<SectorRun> runs;
    if (auto done = m_io->stamp(probes, round, FakePhase::FindingEnd, runs); !done) {
        return done;
    }
    if (auto done = flushAfterProbes(probes); !done) {
        return done;
    }
    enter(FakePhase::FindingEnd);
    if (auto done = m_io->readBack(probes, round, FakePhase::FindingEnd, runs); !done) {
        return done;
    }
    m_seen.insert(m_seen.end(), runs.begin(), runs.end());
    return {};
}

// Where stored data ends: `kept` is the end of the last byte seen keeping its data, `lost`
// the first byte seen losing it. Probes in between are stamped, pushed out of any cache and
// read back until the two meet.
Status FakeCheck::findEnd(std::uint64_t kept, std::uint64_t lost) {
    enter(FakePhase::FindingEnd);
    const std::uint64_t sector = m_layout.sectorBytes;
    std::uint64_t good = (kept + sector - 1) / sector * sector;
    std::uint64_t bad = lost / sector * sector;
    while (good < bad) {
        const std::vector<std::uint64_t> points =
            spreadOver(good, bad, NarrowingPlaces(m_layout, bad - good), sector);
        m_narrowLost = bad;
        const std::uint64_t round = nextRound();
        const std::vector<ByteSpan> probes = sectorsAt(points);
        std::vector<SectorRun> unwritten;
        if (auto done = m_io->stamp(probes, round, FakePhase::FindingEnd, unwritten); !done) {
            return done;
        }
        if (auto done = flushAfterProbes(probes); !done) {
            return done;
        }
        enter(FakePhase::FindingEnd);
        std::vector<SectorRun> runs;
        if (auto done = m_io->readBack(probes, round, FakePhase::FindingEnd, runs); !done) {
            return done;
        }
        runs.insert(runs.end(), unwritten.begin(), unwritten.end());
        for (SectorRun& run : runs) {
            if (m_echoes && run.fate == SectorFate::Alias) {
                run.fate = SectorFate::Foreign;
            }
        }
        // The first probe that lost its data is the new bound; the probes below it that kept
        // theirs move the other bound up.
        const std::optional<std::uint64_t> firstBad = FirstLostBelow(runs, bad);
        const std::uint64_t newBad = firstBad.value_or(bad) / sector * sector;
        std::uint64_t newGood = good;
        for (const std::uint64_t p : points) {
            if (p < newBad && !FirstLostBelow(runs, p + sector).has_value()) {
                newGood = std::max(newGood, p + sector);
            }
        }
        if (newGood == good && newBad == bad) {
            break; // nothing learnt: the probes could not be judged
        }
        good = newGood;
        bad = newBad;
        m_probed.insert(m_probed.end(), runs.begin(), runs.end());
    }
    m_report.firstLostBytes = bad;
    return {};
}

// Whether what was lost from lossStart on rules out a cache answering just below it: with no
// cache seen anywhere, a stamp written there that read back lost (a cache answers for the places
// written last, or for their slots), or nothing there but transfers that failed.
bool FakeCheck::lossExplainsItself(std::uint64_t lossStart) const {
    if (m_report.writeCacheSeen || m_echoes) {
        return false;
    }
    const std::vector<SectorRun> all = seenAndProbed();
    const auto unwritten = [&](const SectorRun& run) {
        return std::any_of(all.begin(), all.end(), [&](const SectorRun& other) {
            return (other.fate == SectorFate::ReadError || other.fate == SectorFate::WriteError) &&
                   other.begin < run.end && run.begin < other.end;
        });
    };
    const bool errorsOnly = std::all_of(all.begin(), all.end(), [&](const SectorRun& run) {
        return run.end <= lossStart || run.fate == SectorFate::ReadError ||
               run.fate == SectorFate::WriteError;
    });
    return errorsOnly || std::any_of(all.begin(), all.end(), [&](const SectorRun& run) {
               return run.end > lossStart && IsLost(run.fate) && !unwritten(run);
           });
}

} // namespace quilvorn::engines::fakecheck
