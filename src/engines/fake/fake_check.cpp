#include "fake_check.h"

#include "engines/fake/check_io.h"
#include "engines/fake/fake_texts.h"
#include "engines/fake/undo_journal.h"

#include <algorithm>
#include <chrono>
#include <iterator>
#include <random>

namespace quilvorn::engines {

namespace {

using storage::Status;

constexpr std::size_t kPeriodCandidates = 8; // alias pairs tried as the period's reference
constexpr std::size_t kEvidencePairs = 3;
constexpr std::size_t kWitnesses = 4;
constexpr std::uint64_t kPlacesBelowLoss = 8; // checked again under the loss for a cache's echoes
// A narrowing step's flush looks at its witnesses after this much, or an eighth more.
constexpr std::uint64_t kWitnessStepBytes = 1u << 20;

std::uint64_t randomSalt() {
    std::random_device device;
    std::uint64_t salt = 0;
    while (salt == 0) {
        salt = (static_cast<std::uint64_t>(device()) << 32) ^ device();
    }
    return salt;
}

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

// Counts the bytes the card took, for the report: a place that already held what is written
// back counts as put back without them.
class CountedWrites final : public storage::ForwardingDevice {
public:
    CountedWrites(storage::BlockDevice& device, std::atomic<std::uint64_t>& written)
        : ForwardingDevice(device), m_written(written) {}
    storage::Result<std::size_t> writeAt(std::uint64_t offset,
                                         std::span<const std::byte> data) override {
        auto done = ForwardingDevice::writeAt(offset, data);
        if (done) {
            m_written.fetch_add(*done, std::memory_order_relaxed);
        }
        return done;
    }

private:
    std::atomic<std::uint64_t>& m_written;
};

class FakeCheck {
public:
    explicit FakeCheck(const FakeCheckParams& params)
        : m_params(params), m_device(*params.device),
          m_progress(params.progress != nullptr ? params.progress : &m_ownProgress) {}

    FakeCheckReport run();

private:
    Status examine();
    Status sampleAndSettle();
    storage::Result<bool> settleOnEarlyLoss(const std::vector<SectorRun>& atOnce,
                                            const std::vector<SectorRun>& unwritten,
                                            const std::vector<std::uint64_t>& lostAtOnce);
    Status findPeriod(const std::vector<AliasPair>& pairs);
    Status findWindowStart(std::uint64_t period, std::uint64_t knownAliased);
    Status findEnd(std::uint64_t kept, std::uint64_t lost);
    storage::Result<bool> sharingKeepsData(const std::vector<AliasPair>& pairs);
    Status flushAfterProbes(std::span<const ByteSpan> probes);
    storage::Result<std::uint64_t> flushElsewhere(std::span<const ByteSpan> lowAreas,
                                                  std::uint64_t amount, std::vector<ByteSpan> avoid,
                                                  std::uint64_t round);
    storage::Result<bool> echoesAbove(std::uint64_t lossStart);
    Status flushAround(std::uint64_t lost, std::span<const ByteSpan> avoid, std::uint64_t amount);
    Status cardStillThere();
    Status probeFlushArea(std::uint64_t below);
    void chooseWitnesses(const std::vector<std::uint64_t>& lostBytes,
                         const std::vector<SectorRun>& unwritten);
    storage::Result<bool> allLost(std::span<const ByteSpan> places, bool wholly);
    bool endsFake(std::uint64_t lossStart) const;
    bool lossExplainsItself(std::uint64_t lossStart) const;
    void judge(const std::vector<AliasPair>& pairs, std::optional<std::uint64_t> firstLost,
               std::uint64_t aliasStart, std::uint64_t lossStart);
    void restore();
    void note(const std::string& text);
    void enter(FakePhase phase) { m_progress->phase.store(static_cast<int>(phase)); }
    std::uint64_t nextRound() { return ++m_round; }
    std::vector<ByteSpan> sectorsAt(const std::vector<std::uint64_t>& offsets) const;
    std::vector<SectorRun> seenAndProbed() const;

    const FakeCheckParams& m_params;
    storage::BlockDevice& m_device;
    FakeCheckProgress m_ownProgress;
    FakeCheckProgress* m_progress;
    FakeCheckReport m_report;
    FakeLayout m_layout;
    std::uint64_t m_salt = 0;
    std::uint64_t m_round = 0;
    std::optional<UndoJournal> m_journal;
    std::optional<CheckIo> m_io;

    std::vector<SectorRun> m_seen;       // the settled readings of samples, band and scan
    std::vector<SectorRun> m_probed;     // what the narrowing steps saw
    std::uint64_t m_probeFlushBytes = 0; // the most a narrowing step writes after its probes
    // Samples that lost their data once no write cache answered for them. Stamped after a
    // narrowing step's probes, they read wrong again once the step's flush has pushed them,
    // and so the probes written before them, out of the cache: the cache's size, measured.
    std::vector<ByteSpan> m_witnesses;
    bool m_probeFlushed = false; // a narrowing step has flushed after a cache was seen
    bool m_echoes = false;       // places holding others' data were a cache's echoes
    // Places read right above where data was first lost were a cache's echoes: each narrowing
    // step then writes from the card's start and above its range, as the check that found them
    // did (flushAround).
    bool m_echoesAboveLoss = false;
    std::uint64_t m_confirmedKept = 0; // the end of the highest place that kept data through that
    std::uint64_t m_narrowLost = 0;    // the first lost byte known to the narrowing step under way
};

void FakeCheck::note(const std::string& text) {
    m_report.notes.push_back(text);
    if (m_params.sink != nullptr) {
        m_params.sink->onNote(text);
    }
}

std::vector<ByteSpan> FakeCheck::sectorsAt(const std::vector<std::uint64_t>& offsets) const {
    std::vector<ByteSpan> spans;
    for (const std::uint64_t at : offsets) {
        spans.push_back({at, at + m_layout.sectorBytes});
    }
    return spans;
}

std::vector<SectorRun> FakeCheck::seenAndProbed() const {
    std::vector<SectorRun> all = m_seen;
    all.insert(all.end(), m_probed.begin(), m_probed.end());
    return all;
}

FakeCheckReport FakeCheck::run() {
    const auto start = std::chrono::steady_clock::now();
    m_report.advertisedBytes = m_device.sizeBytes();
    m_report.destructive = m_params.destructive;
    if (m_report.advertisedBytes < kLeastCardBytes) {
        m_report.error = "The card is too small to check (less than 1 MiB).";
        return m_report;
    }
    m_salt = m_params.salt != 0 ? m_params.salt : randomSalt();
    m_layout =
        MakeFakeLayout(m_report.advertisedBytes, m_device.sectorSize(), m_params.sizes, m_salt);

    if (!m_params.destructive) {
        JournalHeader header{m_salt, m_report.advertisedBytes, m_device.sectorSize(),
                             m_params.devicePath};
        const auto file = JournalFileFor(m_params.journalDirectory, m_salt);
        auto journal = m_params.journalDirectory.empty()
                           ? storage::Result<UndoJournal>(
                                 tl::unexpected(storage::IoError{ENOENT, 0, storage::IoOp::Open}))
                           : UndoJournal::create(file, header);
        if (!journal) {
            m_report.error = "Cannot make the undo journal " + file.string() + ": " +
                             journal.error().message() + ".";
            return m_report;
        }
        m_journal.emplace(std::move(*journal));
    }
    m_io.emplace(m_device, m_journal ? &*m_journal : nullptr, m_salt, m_progress, m_params.stop,
                 m_params.sink);

    const Status examined = examine();
    if (examined) {
        m_report.end = FakeCheckEnd::Finished;
    } else if (examined.error().code == kCheckStopped) {
        m_report.end = FakeCheckEnd::Stopped;
    } else {
        m_report.end = FakeCheckEnd::Failed;
        const storage::IoError& error = examined.error();
        if (m_journal && m_journal->fileFailure()) {
            m_report.error = DescribeJournalFailure(*m_journal->fileFailure(), m_journal->path());
        } else if (error.code == kEveryWriteFailed ||
                   (m_io->writesDone() == 0 && error.op == storage::IoOp::Write &&
                    IsRefusedWrite(error.code))) {
            m_report.error = DescribeEveryWriteRefused();
        } else if (error.code == kCardGone || !cardStillThere()) {
            m_report.error = DescribeCardGone();
        } else {
            m_report.error = DescribeCheckFailure(error);
        }
    }
    restore();
    enter(FakePhase::Done);
    m_report.placesChecked = m_progress->placesChecked.load();
    m_report.bytesRead = m_progress->bytesRead.load();
    m_report.bytesWritten = m_progress->bytesWritten.load();
    m_report.seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return m_report;
}

// Puts every saved place back. A stop asked for meanwhile is not heeded: the user's data
// comes first.
void FakeCheck::restore() {
    if (!m_journal) {
        return;
    }
    enter(FakePhase::Restoring);
    // Only writes the card took count, and they count as they go, for the silence watch.
    CountedWrites device(m_device, m_progress->bytesWritten);
    const ReplayOutcome outcome = m_journal->replay(device, ReplayScope::All);
    m_report.restoredPlaces = outcome.restored;
    m_report.unrestoredPlaces = outcome.failed;
    if (outcome.complete() && m_journal->finished() && m_journal->remove()) {
        return;
    }
    m_report.keptJournal = m_journal->path();
    if (outcome.complete()) {
        note(DescribeJournalKept(m_journal->path()));
        return;
    }
    // Said whatever else ended the check: the user must know where the card's data is.
    const std::string unrestored = DescribeUnrestored(outcome, m_journal->path());
    if (m_report.end != FakeCheckEnd::Failed) {
        m_report.end = FakeCheckEnd::Failed;
        m_report.error = unrestored;
    } else {
        m_report.error += " " + unrestored;
    }
}

Status FakeCheck::examine() {
    if (auto settled = sampleAndSettle(); !settled) {
        return settled;
    }
    if (auto there = cardStillThere(); !there) {
        return there;
    }
    if (m_io->writesDone() == 0) {
        // Not one stamp or flush went through: nothing can be judged, and nothing changed.
        return storage::fail(kEveryWriteFailed, storage::IoOp::Write, 0);
    }
    std::vector<AliasPair> pairs = AliasPairsOf(m_seen);
    std::uint64_t aliasStart = m_report.advertisedBytes;
    if (!pairs.empty()) {
        auto shared = sharingKeepsData(pairs);
        if (!shared) {
            return tl::unexpected(shared.error());
        }
        if (!*shared) {
            // What seemed shared was a cache answering for addresses with no storage behind
            // them: its echoes are no storage, and the data there is lost.
            const std::uint64_t lowest =
                std::min_element(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) {
                    return a.high() < b.high();
                })->high();
            note(DescribeCacheEchoes(lowest));
            m_report.writeCacheSeen = true;
            for (SectorRun& run : m_seen) {
                if (run.fate == SectorFate::Alias) {
                    run.fate = SectorFate::Foreign;
                }
            }
            pairs.clear();
            m_echoes = true;
        }
    }
    if (!pairs.empty()) {
        if (auto found = findPeriod(pairs); !found) {
            return found;
        }
        if (m_report.periodBytes) {
            if (auto found = findWindowStart(
                    *m_report.periodBytes,
                    std::min_element(pairs.begin(), pairs.end(),
                                     [](const auto& a, const auto& b) { return a.low() < b.low(); })
                        ->low());
                !found) {
                return found;
            }
            aliasStart = *m_report.windowStartBytes + *m_report.periodBytes;
        } else {
            // Shared storage without a period that explains it: the lowest address seen
            // holding another's data bounds what the card keeps.
            for (const AliasPair& pair : pairs) {
                aliasStart = std::min(aliasStart, pair.high());
            }
        }
    }

    if (aliasStart < m_report.advertisedBytes) {
        if (auto probed = probeFlushArea(aliasStart); !probed) {
            return probed;
        }
    }
    const std::optional<std::uint64_t> firstLost = FirstLostBelow(m_seen, aliasStart);
    std::uint64_t lossStart = aliasStart;
    if (firstLost) {
        const std::uint64_t kept = HighestKeptBelow(m_seen, *firstLost);
        if (auto found = findEnd(kept, *firstLost); !found) {
            return found;
        }
        lossStart = *m_report.firstLostBytes;
    }

    // Places that kept data above the loss make the card look damaged, and those just below it
    // set the real size; a write cache may have answered for either. Checked through writes no
    // cache survives, and where they were echoes, the end is narrowed down again with such writes
    // after every step. Once those writes followed every step, what kept data below is storage.
    for (int pass = 0; firstLost && pairs.empty() && pass < 2; ++pass) {
        const bool keptAbove = !AllLostIn(seenAndProbed(), lossStart, m_report.advertisedBytes);
        if (!keptAbove && (pass > 0 || m_echoesAboveLoss || !endsFake(lossStart) ||
                           lossExplainsItself(lossStart))) {
            break;
        }
        auto echoed = echoesAbove(lossStart);
        if (!echoed) {
            return tl::unexpected(echoed.error());
        }
        if (!*echoed) {
            break;
        }
        const std::optional<std::uint64_t> lost = FirstLostBelow(seenAndProbed(), aliasStart);
        if (auto found = findEnd(std::min(m_confirmedKept, lost.value_or(lossStart)),
                                 lost.value_or(lossStart));
            !found) {
            return found;
        }
        lossStart = *m_report.firstLostBytes;
    }

    // A card that stopped answering must not pass for one whose data ends here.
    if (auto there = cardStillThere(); !there) {
        return there;
    }
    judge(pairs, firstLost, aliasStart, lossStart);
    return {};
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
    if (auto done = m_io->stamp(spans, round, FakePhase::FindingEnd, runs); !done) {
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
    const std::uint64_t from = m_layout.flushArea.begin;
    const std::uint64_t to = std::min(below, m_layout.flushArea.end);
    if (from >= to) {
        return {};
    }
    enter(FakePhase::FindingEnd);
    const std::vector<ByteSpan> probes =
        sectorsAt(spreadOver(from, to, NarrowingPlaces(m_layout, to - from), sector));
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

// Fails when the card no longer answers or reports another size, as a pulled card does:
// what it read since then says nothing about its storage.
Status FakeCheck::cardStillThere() {
    storage::AlignedBuffer probe(m_layout.sectorBytes);
    auto alive = m_io->readRaw(0, probe.span());
    if (!alive) {
        return tl::unexpected(alive.error());
    }
    auto size = m_device.querySizeBytes();
    if (!*alive || !size || *size != m_report.advertisedBytes) {
        return storage::fail(kCardGone, storage::IoOp::Read, 0);
    }
    return {};
}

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
    const std::uint64_t amount =
        std::min(m_layout.flushArea.size(), std::max(m_probeFlushBytes, common));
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
    enter(FakePhase::Stamping);
    const std::vector<ByteSpan> band = chunksOf(m_layout.band, 1u << 20);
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

    // The scan places were never written: only another address's stamp found there says
    // anything.
    enter(FakePhase::Reading);
    std::vector<SectorRun> scanned;
    if (auto done = m_io->readBack(m_layout.scan, round, FakePhase::Reading, scanned); !done) {
        return done;
    }
    std::copy_if(scanned.begin(), scanned.end(), std::back_inserter(m_seen),
                 [](const SectorRun& run) { return run.fate == SectorFate::Alias; });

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

// Whether a loss from lossStart on is a fake's end rather than wear at the card's end: every
// place from there on lost its data, and it starts well below the advertised end.
bool FakeCheck::endsFake(std::uint64_t lossStart) const {
    return lossStart > 0 && AllLostIn(seenAndProbed(), lossStart, m_report.advertisedBytes) &&
           m_report.advertisedBytes - lossStart >= m_report.advertisedBytes / 16;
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

void FakeCheck::judge(const std::vector<AliasPair>& pairs, std::optional<std::uint64_t> firstLost,
                      std::uint64_t aliasStart, std::uint64_t lossStart) {
    m_report.judged = true;
    const std::vector<SectorRun> all = seenAndProbed();
    const std::uint64_t end = std::min(aliasStart, lossStart);
    const std::uint64_t sector = m_layout.sectorBytes;
    auto evidenceAt = [&](std::uint64_t offset) {
        for (const SectorRun& run : all) {
            if (run.begin <= offset && offset < run.end) {
                m_report.evidence.push_back({offset, run});
                return;
            }
        }
    };

    if (!pairs.empty()) {
        // Shared storage is proof of a fake, never of damage.
        m_report.verdict = FakeVerdict::Fake;
        m_report.realBytes = end;
        if (lossStart < aliasStart) {
            m_report.kind = FakeKindSeen::Chain;
        } else {
            m_report.kind = m_report.windowStartBytes.value_or(0) > 0 ? FakeKindSeen::TailWindow
                                                                      : FakeKindSeen::WrapAround;
        }
        std::vector<AliasPair> shown = pairs;
        std::sort(shown.begin(), shown.end(),
                  [](const AliasPair& a, const AliasPair& b) { return a.high() < b.high(); });
        for (std::size_t i = 0; i < std::min(kEvidencePairs, shown.size()); ++i) {
            evidenceAt(shown[i].at);
        }
        if (lossStart < aliasStart) {
            evidenceAt(lossStart);
        }
        return;
    }
    if (!firstLost) {
        m_report.verdict = FakeVerdict::Genuine;
        m_report.realBytes = m_report.advertisedBytes;
        return;
    }
    const bool suffix = lossStart > 0 && AllLostIn(all, lossStart, m_report.advertisedBytes);
    if (lossStart >= sector) {
        evidenceAt(lossStart - sector);
    }
    evidenceAt(lossStart);
    // A fake's storage ends far below its advertised end; a few failing places at the very
    // end are wear or damage, and no size to format the card to.
    if (endsFake(lossStart)) {
        m_report.verdict = FakeVerdict::Fake;
        m_report.realBytes = lossStart;
        const bool errorsOnly = std::all_of(all.begin(), all.end(), [&](const SectorRun& run) {
            return run.end <= lossStart || !IsLost(run.fate) || run.fate == SectorFate::ReadError ||
                   run.fate == SectorFate::WriteError;
        });
        m_report.kind = errorsOnly ? FakeKindSeen::IoErrors : FakeKindSeen::LostWrites;
        return;
    }
    m_report.verdict = FakeVerdict::Damaged;
    m_report.realBytes = lossStart;
    m_report.failsToTheEnd = suffix;
    if (const auto above = FirstOwnIn(all, lossStart, m_report.advertisedBytes)) {
        evidenceAt(*above);
    }
}

} // namespace

FakeCheckReport RunFakeCheck(const FakeCheckParams& params) {
    FakeCheck check(params);
    return check.run();
}

} // namespace quilvorn::engines
