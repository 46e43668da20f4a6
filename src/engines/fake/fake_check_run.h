#pragma once

// The capacity check's run, shared by the files of its steps: fake_check.cpp runs it and draws
// the verdict, fake_check_quick.cpp takes a first look that settles a plain end at once,
// fake_check_settle.cpp stamps the samples and pushes them out of any write cache,
// fake_check_sharing.cpp follows addresses that share storage, fake_check_end.cpp narrows down
// where stored data ends.

#include "engines/fake/check_io.h"
#include "engines/fake/fake_check.h"
#include "engines/fake/fake_layout.h"
#include "engines/fake/sector_runs.h"
#include "engines/fake/undo_journal.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace quilvorn::engines::fakecheck {

using storage::Status;

// Up to `count` sector addresses spread evenly over [from, to), sector aligned, from first.
std::vector<std::uint64_t> spreadOver(std::uint64_t from, std::uint64_t to, std::size_t count,
                                      std::uint64_t sector);

class FakeCheck {
public:
    explicit FakeCheck(const FakeCheckParams& params)
        : m_params(params), m_device(*params.device),
          m_progress(params.progress != nullptr ? params.progress : &m_ownProgress) {}

    FakeCheckReport run();

private:
    Status examine();
    storage::Result<bool> quickEnd();
    Status lookAtOnce(const std::vector<std::uint64_t>& points, FakePhase phase,
                      std::vector<SectorRun>& runs);
    Status sampleAndSettle();
    Status readScan(std::uint64_t round);
    Status settleWithoutCache(std::uint64_t round, std::vector<SectorRun> atOnce,
                              std::vector<SectorRun> unwritten);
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
    [[nodiscard]] bool endsFake(std::uint64_t lossStart) const;
    [[nodiscard]] bool lossExplainsItself(std::uint64_t lossStart) const;
    void judge(const std::vector<AliasPair>& pairs, std::optional<std::uint64_t> firstLost,
               std::uint64_t aliasStart, std::uint64_t lossStart);
    void restore();
    void note(const std::string& text);
    void enter(FakePhase phase) { m_progress->phase.store(static_cast<int>(phase)); }
    std::uint64_t nextRound() { return ++m_round; }
    [[nodiscard]] std::vector<ByteSpan> sectorsAt(const std::vector<std::uint64_t>& offsets) const;
    [[nodiscard]] std::vector<SectorRun> seenAndProbed() const;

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
    // The first look's last stamp, written last, was lost at once: no write cache answers, so
    // what any stamp reads at once is what the card keeps.
    bool m_noCache = false;
    bool m_bandStamped = false; // the reference band is part of the settled reading
    bool m_echoes = false;      // places holding others' data were a cache's echoes
    // Places read right above where data was first lost were a cache's echoes: each narrowing
    // step then writes from the card's start and above its range, as the check that found them
    // did (flushAround).
    bool m_echoesAboveLoss = false;
    std::uint64_t m_confirmedKept = 0; // the end of the highest place that kept data through that
    std::uint64_t m_narrowLost = 0;    // the first lost byte known to the narrowing step under way
};

} // namespace quilvorn::engines::fakecheck
