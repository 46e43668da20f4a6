#include "engines/fake/fake_check_run.h"
#include "engines/fake/fake_texts.h"

#include <algorithm>
#include <chrono>

namespace quilvorn::engines::fakecheck {

namespace {

constexpr std::size_t kEvidencePairs = 3;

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

} // namespace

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
    m_salt = m_params.salt != 0 ? m_params.salt : NewJournalSalt();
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
    auto quick = quickEnd();
    if (!quick) {
        return tl::unexpected(quick.error());
    }
    if (*quick) {
        if (auto there = cardStillThere(); !there) {
            return there;
        }
        judge({}, m_report.firstLostBytes, m_report.advertisedBytes, *m_report.firstLostBytes);
        return {};
    }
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
    // Without a write cache, another address's stamp read back is shared storage.
    if (!pairs.empty() && !m_noCache) {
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

// Whether a loss from lossStart on is a fake's end rather than wear at the card's end: every
// place from there on lost its data, and it starts well below the advertised end.
bool FakeCheck::endsFake(std::uint64_t lossStart) const {
    return lossStart > 0 && AllLostIn(seenAndProbed(), lossStart, m_report.advertisedBytes) &&
           m_report.advertisedBytes - lossStart >= m_report.advertisedBytes / 16;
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

} // namespace quilvorn::engines::fakecheck

namespace quilvorn::engines {

FakeCheckReport RunFakeCheck(const FakeCheckParams& params) {
    fakecheck::FakeCheck check(params);
    return check.run();
}

} // namespace quilvorn::engines
