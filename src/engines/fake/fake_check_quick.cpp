#include "engines/fake/fake_check_run.h"
#include "engines/fake/fake_texts.h"

#include <algorithm>

namespace quilvorn::engines::fakecheck {

namespace {

// Samples stamped in the first look over the card, and sectors in each step that narrows down
// its end: few, so that a card whose end shows at once costs some two hundred small transfers
// (each step also syncs the undo journal once).
constexpr std::size_t kFirstLookSamples = 16;
constexpr std::size_t kStepPlaces = 8;

bool anyAlias(const std::vector<SectorRun>& runs) {
    return std::any_of(runs.begin(), runs.end(),
                       [](const SectorRun& run) { return run.fate == SectorFate::Alias; });
}

bool isError(const SectorRun& run) {
    return run.fate == SectorFate::ReadError || run.fate == SectorFate::WriteError;
}

} // namespace

// A first look with few stamps: the card's first sector, the first sectors of a few samples
// spread over the card, and its last sector, written in that order and read back at once.
// When they lost their data from one place on and the card's last sector, written last, lost
// its stamp at once (or every transfer from there on failed), no write cache answers for them:
// a cache holds the last writes, the last lost writes or a slot of every write, and would have
// held that one. Such a loss is conclusive, and the end is narrowed down by the same kind of
// steps, each read back at once, without writing elsewhere. Anything else (no loss, places
// sharing storage, data kept above a loss) is left to the full check, which stamps those
// places again. True when the end was found.
storage::Result<bool> FakeCheck::quickEnd() {
    const std::uint64_t sector = m_layout.sectorBytes;
    const std::uint64_t last = m_report.advertisedBytes - sector;
    std::vector<std::uint64_t> points = {0};
    const std::vector<ByteSpan>& samples = m_layout.samples;
    for (std::size_t i = 0; i < kFirstLookSamples; ++i) {
        const std::uint64_t at = samples[i * samples.size() / kFirstLookSamples].begin;
        if (at > points.back() && at < last) {
            points.push_back(at);
        }
    }
    points.push_back(last);

    std::vector<SectorRun> runs;
    if (auto done = lookAtOnce(points, FakePhase::Stamping, runs); !done) {
        return tl::unexpected(done.error());
    }
    const std::optional<std::uint64_t> firstLost = FirstLostBelow(runs, m_report.advertisedBytes);
    const auto lastRun = std::find_if(runs.rbegin(), runs.rend(),
                                      [&](const SectorRun& run) { return run.begin <= last; });
    const bool lastWritten = std::none_of(runs.begin(), runs.end(), [&](const SectorRun& run) {
        return isError(run) && run.begin <= last && last < run.end;
    });
    // Every kind of write cache holds the last write, or its slot: one that lost its stamp at
    // once shows that none answers, for this look and every later one.
    m_noCache = lastRun != runs.rend() && IsLost(lastRun->fate) && lastWritten;
    if (!firstLost || anyAlias(runs) || lastRun == runs.rend() || !IsLost(lastRun->fate) ||
        !AllLostIn(runs, *firstLost, m_report.advertisedBytes)) {
        return false;
    }
    const bool errorsOnly = std::all_of(runs.begin(), runs.end(), [&](const SectorRun& run) {
        return run.end <= *firstLost || isError(run);
    });
    if (!errorsOnly && !lastWritten) {
        return false; // the last sector was not written: nothing shows that no cache answers
    }
    std::uint64_t good = HighestKeptBelow(runs, *firstLost);
    if (good == 0) {
        return false; // nothing kept: the full check says whether the card takes writes at all
    }
    std::uint64_t bad = *firstLost;
    enter(FakePhase::FindingEnd);
    while (good < bad) {
        const std::vector<std::uint64_t> step = spreadOver(good, bad, kStepPlaces, sector);
        std::vector<SectorRun> seen;
        if (auto done = lookAtOnce(step, FakePhase::FindingEnd, seen); !done) {
            return tl::unexpected(done.error());
        }
        runs.insert(runs.end(), seen.begin(), seen.end());
        const std::uint64_t newBad = FirstLostBelow(seen, bad).value_or(bad);
        if (anyAlias(seen) || !AllLostIn(seen, newBad, bad)) {
            return false; // data kept above a loss: not the plain end this look expects
        }
        // The step's first place is `good`: kept, it moves `good` up; lost, it is the end.
        good = std::max(good, HighestKeptBelow(seen, newBad));
        bad = newBad;
    }
    // A chain fake loses the end of every repeat of its power of two, not only the card's: the
    // places a power of two below the end must keep their data.
    std::vector<std::uint64_t> below;
    for (std::uint64_t distance = sector; distance < bad; distance *= 2) {
        below.insert(below.begin(), bad - distance);
    }
    if (!below.empty()) {
        std::vector<SectorRun> seen;
        if (auto done = lookAtOnce(below, FakePhase::FindingEnd, seen); !done) {
            return tl::unexpected(done.error());
        }
        if (anyAlias(seen) || FirstLostBelow(seen, bad)) {
            return false;
        }
        runs.insert(runs.end(), seen.begin(), seen.end());
    }
    m_seen = std::move(runs);
    m_report.firstLostBytes = bad;
    note(DescribeQuickEnd(bad));
    return true;
}

// Stamps single sectors with a new round and reads them back at once.
Status FakeCheck::lookAtOnce(const std::vector<std::uint64_t>& points, FakePhase phase,
                             std::vector<SectorRun>& runs) {
    const std::uint64_t round = nextRound();
    const std::vector<ByteSpan> spans = sectorsAt(points);
    enter(phase);
    if (auto done = m_io->stamp(spans, round, phase, runs); !done) {
        return done;
    }
    return m_io->readBack(spans, round, phase == FakePhase::Stamping ? FakePhase::Reading : phase,
                          runs);
}

} // namespace quilvorn::engines::fakecheck
