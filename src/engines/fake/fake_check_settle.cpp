#include "engines/fake/fake_check_run.h"
#include "engines/fake/fake_texts.h"

#include <algorithm>
#include <iterator>

namespace quilvorn::engines::fakecheck {

namespace {

constexpr std::size_t kWitnesses = 4;
// A narrowing step's flush looks at its witnesses after this much, or an eighth more.
constexpr std::uint64_t kWitnessStepBytes = 1u << 20;

// Places that lost more of their data from one reading to the next: a write cache answered
// for them the first time. (A place that came to hold another's stamp was written over by an
// address sharing its storage, which is no cache.)
std::size_t turnedWrong(const std::vector<std::uint64_t>& lostBefore,
                        const std::vector<std::uint64_t>& lostAfter) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < std::min(lostBefore.size(), lostAfter.size()); ++i) {
        count += lostAfter[i] > lostBefore[i] ? 1 : 0;
    }
    return count;
}

std::size_t countLost(std::span<const std::uint64_t> lostBytes) {
    return static_cast<std::size_t>(
        std::count_if(lostBytes.begin(), lostBytes.end(), [](std::uint64_t n) { return n > 0; }));
}

// The band in chunks that are each read, saved and checked as one place.
std::vector<ByteSpan> chunksOf(const ByteSpan& span, std::uint64_t chunkBytes) {
    std::vector<ByteSpan> chunks;
    for (std::uint64_t at = span.begin; at < span.end; at += chunkBytes) {
        chunks.push_back({at, std::min(span.end, at + chunkBytes)});
    }
    return chunks;
}

} // namespace

// Stamps the samples and the band, then writes more and more elsewhere until reading the
// stamps back gives the same answer twice: by then no write cache answers for them.
Status FakeCheck::sampleAndSettle() {
    const std::uint64_t round = nextRound();
    std::vector<SectorRun> unwritten;
    enter(FakePhase::Stamping);
    if (auto done = m_io->stamp(m_layout.samples, round, FakePhase::Stamping, unwritten); !done) {
        return done;
    }
    enter(FakePhase::Reading);
    std::vector<SectorRun> ignored;
    std::vector<std::uint64_t> lostAtOnce;
    if (auto done =
            m_io->readBack(m_layout.samples, round, FakePhase::Reading, ignored, &lostAtOnce);
        !done) {
        return done;
    }
    if (auto quick = settleOnEarlyLoss(ignored, unwritten, lostAtOnce); !quick) {
        return tl::unexpected(quick.error());
    } else if (*quick) {
        return {};
    }
    if (m_noCache) {
        return settleWithoutCache(round, std::move(ignored), std::move(unwritten));
    }
    enter(FakePhase::Stamping);
    const std::vector<ByteSpan> band = chunksOf(m_layout.band, 1u << 20);
    m_bandStamped = true;
    if (auto done = m_io->stamp(band, round, FakePhase::Stamping, unwritten); !done) {
        return done;
    }

    std::vector<ByteSpan> checked = m_layout.samples;
    checked.insert(checked.end(), band.begin(), band.end());
    const std::vector<ByteSpan> areas = {m_layout.flushArea};
    std::uint64_t flushed = 0;
    std::vector<std::uint64_t> before, after, firstReading, lastReading;
    std::vector<SectorRun> runs;
    std::size_t firstTurn = 0;
    bool settled = false;
    for (std::uint64_t step = m_layout.flushStartBytes;; step = flushed) {
        enter(FakePhase::Flushing);
        auto written = flushElsewhere(areas, step, {}, round);
        if (!written) {
            return tl::unexpected(written.error());
        }
        flushed += *written;
        enter(FakePhase::Reading);
        runs.clear();
        after.clear();
        if (auto done = m_io->readBack(checked, round, FakePhase::Reading, runs, &after); !done) {
            return done;
        }
        lastReading = after;
        if (before.empty()) {
            firstTurn = turnedWrong(lostAtOnce, after);
            m_report.writeCacheSeen = firstTurn != 0;
            firstReading = after;
        } else {
            const std::size_t turned = turnedWrong(before, after);
            if (turned == 0) {
                settled = true;
                break;
            }
            m_report.writeCacheSeen = true;
            note(DescribeCacheTurn(turned, flushed));
        }
        before.swap(after);
        if (flushed >= m_layout.flushCapBytes || *written < step) {
            note(DescribeFlushLimit(flushed));
            break;
        }
    }
    m_seen = std::move(runs);
    m_seen.insert(m_seen.end(), unwritten.begin(), unwritten.end());

    if (auto done = readScan(round); !done) {
        return done;
    }

    // What the narrowing steps write after their probes before reading them: enough for the
    // cache that was seen. When the cache held only the last samples written, its size shows.
    const std::size_t lostSamples = countLost(
        std::span(firstReading).first(std::min(firstReading.size(), m_layout.samples.size())));
    if (!m_report.writeCacheSeen) {
        m_probeFlushBytes = m_layout.leastFlushBytes;
    } else if (settled && flushed <= 2 * m_layout.flushStartBytes && firstTurn < lostSamples) {
        m_probeFlushBytes =
            std::max(m_layout.leastFlushBytes, 2 * firstTurn * m_layout.samples.front().size());
    } else {
        m_probeFlushBytes = (settled ? flushed / 2 : flushed) + m_layout.band.size();
    }
    if (m_report.writeCacheSeen) {
        chooseWitnesses(lastReading, unwritten);
    }
    m_report.cacheFlushBytes = m_report.writeCacheSeen ? m_probeFlushBytes : 0;
    note(DescribeFlushes({flushed, !m_params.destructive, m_report.writeCacheSeen,
                          m_probeFlushBytes, !m_witnesses.empty()}));
    return {};
}

// The scan places were never written: only another address's stamp found there says anything.
Status FakeCheck::readScan(std::uint64_t round) {
    enter(FakePhase::Reading);
    std::vector<SectorRun> scanned;
    if (auto done = m_io->readBack(m_layout.scan, round, FakePhase::Reading, scanned); !done) {
        return done;
    }
    std::copy_if(scanned.begin(), scanned.end(), std::back_inserter(m_seen),
                 [](const SectorRun& run) { return run.fate == SectorFate::Alias; });
    return {};
}

// With no write cache in front of the card, the samples' reading at once is the settled one.
// Where samples already share storage, the reference band has nothing left to show (the places
// below the flush area are probed once the repeat is known); else it is stamped and read back
// with the samples, at once as well. Nothing is written elsewhere, now or after later probes.
Status FakeCheck::settleWithoutCache(std::uint64_t round, std::vector<SectorRun> atOnce,
                                     std::vector<SectorRun> unwritten) {
    m_seen = std::move(atOnce);
    if (AliasPairsOf(m_seen).empty()) {
        enter(FakePhase::Stamping);
        const std::vector<ByteSpan> band = chunksOf(m_layout.band, 1u << 20);
        m_bandStamped = true;
        if (auto done = m_io->stamp(band, round, FakePhase::Stamping, unwritten); !done) {
            return done;
        }
        std::vector<ByteSpan> checked = m_layout.samples;
        checked.insert(checked.end(), band.begin(), band.end());
        enter(FakePhase::Reading);
        m_seen.clear();
        if (auto done = m_io->readBack(checked, round, FakePhase::Reading, m_seen); !done) {
            return done;
        }
    }
    m_seen.insert(m_seen.end(), unwritten.begin(), unwritten.end());
    if (auto done = readScan(round); !done) {
        return done;
    }
    m_probeFlushBytes = 0;
    note(DescribeNoCache());
    return {};
}

// Samples that lost their data as soon as they were written, with none above the first of them
// keeping data and none holding another's: no write cache answers for the samples (one that
// keeps the last writes would hold the highest) and no storage is shared, so the loss is
// conclusive. The samples are read once more after the least flush; when none turned wrong,
// they are the settled reading, and neither the reference band nor the big flushes are written.
storage::Result<bool> FakeCheck::settleOnEarlyLoss(const std::vector<SectorRun>& atOnce,
                                                   const std::vector<SectorRun>& unwritten,
                                                   const std::vector<std::uint64_t>& lostAtOnce) {
    std::vector<SectorRun> runs = atOnce;
    runs.insert(runs.end(), unwritten.begin(), unwritten.end());
    const std::optional<std::uint64_t> firstLost = FirstLostBelow(runs, m_report.advertisedBytes);
    if (!firstLost || !AllLostIn(runs, *firstLost, m_report.advertisedBytes) ||
        std::any_of(runs.begin(), runs.end(),
                    [](const SectorRun& run) { return run.fate == SectorFate::Alias; })) {
        return false;
    }
    const std::uint64_t round = m_round;
    enter(FakePhase::Flushing);
    // From the card's start, where even a fake whose every sample failed keeps data.
    const std::vector<ByteSpan> areas = {m_layout.band, m_layout.flushArea};
    auto written = flushElsewhere(areas, m_layout.leastFlushBytes, {}, round);
    if (!written) {
        return tl::unexpected(written.error());
    }
    enter(FakePhase::Reading);
    std::vector<SectorRun> again;
    std::vector<std::uint64_t> lost;
    if (auto done = m_io->readBack(m_layout.samples, round, FakePhase::Reading, again, &lost);
        !done) {
        return tl::unexpected(done.error());
    }
    if (turnedWrong(lostAtOnce, lost) != 0) {
        return false;
    }
    m_seen = std::move(again);
    m_seen.insert(m_seen.end(), unwritten.begin(), unwritten.end());
    m_probeFlushBytes = m_layout.leastFlushBytes;
    note(DescribeEarlyLoss(*firstLost, *written));
    return true;
}

// The highest samples that lost all their data in the settled reading, and were written.
void FakeCheck::chooseWitnesses(const std::vector<std::uint64_t>& lostBytes,
                                const std::vector<SectorRun>& unwritten) {
    const std::size_t samples = std::min(lostBytes.size(), m_layout.samples.size());
    for (std::size_t i = samples; i-- > 0 && m_witnesses.size() < kWitnesses;) {
        const ByteSpan& place = m_layout.samples[i];
        const bool written = std::none_of(unwritten.begin(), unwritten.end(), [&](const auto& r) {
            return place.overlaps({r.begin, r.end});
        });
        if (written && lostBytes[i] == place.size()) {
            m_witnesses.push_back(place);
        }
    }
}

// Whether every place reads back without its stamp of this round: wholly, or anywhere.
storage::Result<bool> FakeCheck::allLost(std::span<const ByteSpan> places, bool wholly) {
    std::vector<SectorRun> runs;
    std::vector<std::uint64_t> lost;
    if (auto done = m_io->readBack(places, m_round, FakePhase::Flushing, runs, &lost); !done) {
        return tl::unexpected(done.error());
    }
    for (std::size_t i = 0; i < places.size(); ++i) {
        if (wholly ? lost[i] < places[i].size() : lost[i] == 0) {
            return false;
        }
    }
    return true;
}

// Writes amount bytes elsewhere: half into the low areas, half at the card's end round the
// samples there (where a fake has no storage, so that a cache of lost writes lets go too),
// and into either what the other had no room for.
storage::Result<std::uint64_t> FakeCheck::flushElsewhere(std::span<const ByteSpan> lowAreas,
                                                         std::uint64_t amount,
                                                         std::vector<ByteSpan> avoid,
                                                         std::uint64_t round) {
    avoid.insert(avoid.end(), m_layout.samples.begin(), m_layout.samples.end());
    const std::vector<ByteSpan> high = {m_layout.highFlushArea};
    auto up = m_io->flush(high, amount / 2, avoid, round);
    if (!up) {
        return up;
    }
    auto down = m_io->flush(lowAreas, amount - *up, avoid, round);
    if (!down) {
        return down;
    }
    std::uint64_t written = *up + *down;
    if (written < amount && *up == amount / 2) {
        auto more = m_io->flush(high, amount - written, avoid, round);
        if (!more) {
            return more;
        }
        written += *more;
    }
    return written;
}

// Writes elsewhere after a narrowing step's probes so that no write cache answers for them:
// with witnesses, until the witnesses (stamped after the probes) read wrong, then as much again
// for a cache that does not give up its oldest writes first; else, or at most,
// m_probeFlushBytes.
Status FakeCheck::flushAfterProbes(std::span<const ByteSpan> probes) {
    if (m_echoesAboveLoss) {
        return flushAround(m_narrowLost, probes, kLargestCacheBytes);
    }
    enter(FakePhase::Flushing);
    const std::vector<ByteSpan> areas = {m_layout.flushArea, m_layout.band};
    std::vector<ByteSpan> avoid(probes.begin(), probes.end());
    std::vector<ByteSpan> witnesses;
    std::copy_if(m_witnesses.begin(), m_witnesses.end(), std::back_inserter(witnesses),
                 [&](const ByteSpan& w) {
                     return std::none_of(avoid.begin(), avoid.end(),
                                         [&](const ByteSpan& a) { return a.overlaps(w); });
                 });
    bool watching = false;
    if (!witnesses.empty()) {
        std::vector<SectorRun> unwritten;
        if (auto done = m_io->stamp(witnesses, m_round, FakePhase::Flushing, unwritten); !done) {
            return done;
        }
        // Only witnesses that a cache answers for now can show when it stops.
        auto lost = allLost(witnesses, false);
        if (!lost) {
            return tl::unexpected(lost.error());
        }
        watching = unwritten.empty() && !*lost;
        avoid.insert(avoid.end(), witnesses.begin(), witnesses.end());
    }
    std::uint64_t amount = m_probeFlushBytes;
    std::uint64_t flushed = 0;
    std::optional<std::uint64_t> witnessesGone;
    while (flushed < amount) {
        const std::uint64_t step =
            watching ? std::min(amount - flushed, std::max(kWitnessStepBytes, flushed / 8))
                     : amount - flushed;
        enter(FakePhase::Flushing);
        auto written = flushElsewhere(areas, step, avoid, m_round);
        if (!written) {
            return tl::unexpected(written.error());
        }
        flushed += *written;
        if (*written < step) {
            break; // nothing left in the areas to write
        }
        if (watching) {
            auto gone = allLost(witnesses, true);
            if (!gone) {
                return tl::unexpected(gone.error());
            }
            if (*gone) {
                witnessesGone = flushed;
                amount = std::min(amount, 2 * flushed);
                watching = false;
            }
        }
    }
    if (witnessesGone) {
        note(DescribeWitnessFlush(*witnessesGone, flushed));
    }
    if (m_report.writeCacheSeen) {
        m_report.cacheFlushBytes =
            m_probeFlushed ? std::max(m_report.cacheFlushBytes, flushed) : flushed;
        m_probeFlushed = true;
    }
    return {};
}

} // namespace quilvorn::engines::fakecheck
