/*
 * Runs one card's start checks and test on a worker thread and turns the way it ended into a
 * verdict and a summary. The worker builds the result, moving it through either the diagnosis or
 * the fake check, while pollers read progress from atomics that the worker updates. Stopping sets
 * flags that the running test looks at, and a stall watch does the same when the progress mark
 * stands still for too long. The sink gets the finished result before the ended flag is raised.
 */
#include "engines/bench/bench_card.h"

#include "engines/diag/capacity_run.h"
#include "engines/diag/diag_operation.h"
#include "engines/diag/diag_texts.h"
#include "engines/fake/fake_texts.h"
#include "engines/fake/undo_journal.h"
#include "engines/options/test_options.h"

#include <map>
#include <mutex>

namespace quilvorn::engines {

namespace {

using Clock = std::chrono::steady_clock;

// A plain integer, so that the start time can sit in an atomic shared by the worker and the
// pollers.
std::int64_t nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
        .count();
}

// The bench asked once, for every card, before it started: each card's start only checks.
class AgreedQuestions final : public DiagStartQuestions {
public:
    bool confirmErase(const std::vector<storage::MountedFilesystem>&) override { return true; }
    bool offerFormat() override { return false; }
};

BenchLineKind BenchKind(DiagLineKind kind) {
    switch (kind) {
    case DiagLineKind::Info:
        break;
    case DiagLineKind::Warning:
        return BenchLineKind::Warning;
    case DiagLineKind::Error:
        return BenchLineKind::Error;
    }
    return BenchLineKind::Info;
}

// Whether the stamps showed a card smaller than it says, and then what it holds.
std::optional<std::uint64_t> fakeCapacity(const std::optional<StampSummary>& summary) {
    // Without a summary or a stored size the stamps prove nothing, so the card is not called fake.
    if (!summary || !summary->storedBytes) {
        return std::nullopt;
    }
    // A card advertised at 64 GB whose stamps show 8 GB stored yields the 8 GB. Aliasing alone is
    // enough too, whatever the two sizes say.
    if (summary->aliasSeen || *summary->storedBytes < summary->advertisedBytes) {
        return summary->storedBytes;
    }
    return std::nullopt;
}

// A failed query and a size of 0 both count as gone, since a card reader can stay attached with no
// card in it.
bool cardGone(storage::BlockDevice& device) {
    const auto size = device.querySizeBytes();
    return !size || *size == 0;
}

} // namespace

// What the diagnosis of one card says, and the bad runs and the stamps' summary it found.
class BenchDiagSink final : public DiagOperationSink {
public:
    // The function is copied, since the caller passes a lambda that is converted to a temporary.
    // What the lambda captures by reference must still outlive this sink.
    explicit BenchDiagSink(const std::function<void(BenchLineKind, const std::string&)>& line)
        : m_line(line) {}

    void onLine(const DiagLine& line) override { m_line(BenchKind(line.kind), line.text); }
    // Runs are keyed by their first sector and keep the longest length seen. An error at sector
    // 1000 over 8 sectors, met again over 16, counts as 16 bad sectors and not 24.
    void onError(const DiagErrorInfo& error) override {
        auto& sectors = m_badRuns[error.sector];
        sectors = std::max(sectors, error.sectors);
    }
    void onStampSummary(const StampSummary& summary) override { m_summary = summary; }

    [[nodiscard]] std::uint64_t badSectors() const {
        std::uint64_t total = 0;
        for (const auto& [first, count] : m_badRuns) {
            total += count;
        }
        return total;
    }
    [[nodiscard]] const std::optional<StampSummary>& summary() const { return m_summary; }

private:
    std::function<void(BenchLineKind, const std::string&)> m_line;
    std::map<std::uint64_t, std::uint64_t> m_badRuns; // first sector, sectors
    std::optional<StampSummary> m_summary;
};

BenchCard::BenchCard(BenchCardRequest request, BenchSink& sink)
    : m_request(std::move(request)), m_sink(sink) {}

// Stopping comes first, or the join would wait for the whole test. A thread still joinable when
// destroyed would end the program.
BenchCard::~BenchCard() {
    stop();
    join();
}

// Call this once per card: assigning over a thread that is still joinable terminates the program.
void BenchCard::start() {
    m_worker = std::thread([this] { run(); });
}

// Two flags, because the capacity check watches m_stop and the diagnosis watches its own state. It
// does not wait, so the stall watch can call it too.
void BenchCard::stop() {
    m_stop.store(1);
    m_diag.stop.store(1);
}

void BenchCard::join() {
    if (m_worker.joinable()) {
        m_worker.join();
    }
}

void BenchCard::line(BenchLineKind kind, const std::string& text) {
    m_sink.onLine(m_request.index, kind, text);
}

// Counters of the test that is not run stay at 0, so one sum serves both tests. The diagnosis's
// share is refreshed in snapshot, not by the worker as it moves data.
std::uint64_t BenchCard::moved() const {
    return m_recoveryBytes.load() + m_fake.bytesRead.load() + m_fake.bytesWritten.load() +
           m_diagBytes.load();
}

BenchSnapshot BenchCard::snapshot() const {
    BenchSnapshot s;
    s.ended = m_ended.load();
    if (m_testing.load()) {
        s.seconds =
            std::chrono::duration<double>(std::chrono::nanoseconds(nowNs() - m_startedNs.load()))
                .count();
    }
    if (m_request.test == BenchTest::Diagnose) {
        const std::uint64_t passes = m_diagPasses.load();
        const int current = m_diag.curProgress.load();
        s.percent = m_diag.totalProgress.load();
        // The pass count is 0 until runDiagnose sets it, and passes - 1 would then wrap round.
        // With 2 passes and curProgress at 75 the pass index is 1, so one whole card is added to
        // the position; at 100 the quotient is 2 and the minimum holds it at 1.
        if (passes != 0) {
            // The passes done and the position in the one under way.
            const std::uint64_t pass = std::min<std::uint64_t>(
                passes - 1, static_cast<std::uint64_t>(current) * passes / 100);
            m_diagBytes.store(pass * m_diagCardBytes.load() +
                              m_diag.curSector.load() * m_diagSectorBytes.load());
        }
        s.activity = m_testing.load()
                         ? FormatActionText(m_diag.action.load(), m_diag.curSector.load())
                         : std::string("Starting");
    } else {
        // percent stays at -1 here, as this test gives no share of the work done.
        s.activity = FakePhaseText(static_cast<FakePhase>(m_fake.phase.load()));
    }
    s.bytesMoved = moved();
    return s;
}

void BenchCard::run() {
    BenchCardResult result;
    result.index = m_request.index;
    result.device = m_request.device;
    result.slot = m_request.slot;
    result.test = m_request.test;
    result.startedAt = std::chrono::system_clock::now();
    const auto say = [&](BenchLineKind kind, const std::string& text) {
        result.lines.push_back(text);
        line(kind, text);
    };

    TestOptions options;
    options.QuickTest = 0; // by sectors: the bad ones are counted one by one
    options.StopAtError = 0;
    options.ErrLimit = kErrLimitMax;
    DiagStartRequest startRequest;
    startRequest.device = m_request.device;
    // The stamps are what lets a diagnosis name a fake card: fakeCapacity works from their
    // summary.
    startRequest.stamped = m_request.test == BenchTest::Diagnose;
    startRequest.capacityCheck = m_request.test == BenchTest::FakeCheck;
    startRequest.listedEmpty = m_request.listedEmpty;
    startRequest.timing.cyclePauseMs = m_request.cyclePauseMs;
    // The state is the card's own member, which is how snapshot and stop reach the running
    // operation.
    startRequest.state = &m_diag;
    BenchDiagSink sink(say);
    DiagOperation op(startRequest, options, sink);
    AgreedQuestions questions;
    const DiagStartStatus status = op.begin(questions);
    result.advertisedBytes = op.start().advertisedSize();
    if (status != DiagStartStatus::Ready) {
        result.verdict = BenchVerdict::NotStarted;
        // The refusal may have several lines; they are joined with spaces into one summary.
        for (const auto& said : op.refusal(status).lines) {
            result.summary += (result.summary.empty() ? "" : " ") + said.text;
        }
    } else if (m_stop.load() != 0) {
        // A stop that arrived during the start checks ends here, before either test is entered.
        result.verdict = BenchVerdict::Stopped;
        result.summary = "Stopped before the test began; nothing was written.";
        say(BenchLineKind::Info, result.summary);
    } else {
        m_diag.stop.store(m_stop.load()); // the start cleared it
        // The time is stored before the flag, so a poller that sees m_testing set also finds a
        // valid start time.
        m_startedNs.store(nowNs());
        m_testing.store(true);
        const auto began = Clock::now();
        {
            // A card that stops answering holds its worker in the kernel: say so, and end the
            // test as soon as the kernel lets go. The other cards do not wait for it.
            StallWatch watch(
                [this] { return moved() + DiagRunProgressMark(m_diag) + m_fake.placesChecked; },
                m_request.silenceLimit,
                [this, &op] {
                    // Set before the stop goes out, so that a fake check that ends because of it
                    // finds the flag and reports Silent, not Stopped.
                    m_silent.store(true);
                    op.stopForSilence();
                    stop();
                    line(BenchLineKind::Error, CardNotAnsweringLine());
                });
            if (m_request.test == BenchTest::Diagnose) {
                result = runDiagnose(std::move(result), op, sink);
            } else {
                result = runFakeCheck(std::move(result), *op.device());
            }
        }
        // The watch sent this line to the sink alone. It joins the result here, once the watch's
        // block has ended and the test's result has been assigned, so that the assignment cannot
        // overwrite it.
        if (m_silent.load()) {
            result.lines.push_back(CardNotAnsweringLine());
        }
        result.seconds = std::chrono::duration<double>(Clock::now() - began).count();
    }
    // The fake check sets no figure of its own, so its total comes from the live counters.
    if (result.bytesMoved == 0) {
        result.bytesMoved = snapshot().bytesMoved;
    }
    result.endedAt = std::chrono::system_clock::now();
    // The sink is told first, so whoever sees ended in a snapshot knows that onEnded has already
    // returned.
    m_sink.onEnded(m_request.index, result);
    m_ended.store(true);
}

BenchCardResult BenchCard::runDiagnose(BenchCardResult result, DiagOperation& op,
                                       const BenchDiagSink& sink) {
    DiagJob& job = op.job();
    job.maxTransferBytes = kBenchTransferBytes;
    // The two sizes go in before the pass count, because snapshot takes a pass count other than 0
    // as the sign that it can compute with them.
    m_diagSectorBytes.store(job.sectorSize);
    m_diagCardBytes.store(job.totalSectors * job.sectorSize);
    m_diagPasses.store(job.passCount);
    op.prepareRun();
    const DiagOutcome& outcome = op.run();
    // A finished run moved every pass over the whole card; else up to its last position.
    result.bytesMoved = outcome.end == DiagEnd::Finished
                            ? job.passCount * job.totalSectors * job.sectorSize
                            : snapshot().bytesMoved;
    result.errors = outcome.errors;
    result.badSectors = sink.badSectors();
    const std::string found = outcome.found();
    const auto fake = fakeCapacity(sink.summary());
    // The order of these cases decides the verdict. A removed or aborted run is settled first
    // because it is incomplete, and fake comes before bad so that a card with errors past its real
    // end is named for its capacity.
    if (outcome.end == DiagEnd::MediumRemoved) {
        result.verdict = BenchVerdict::Removed;
        result.summary = diag_text::kMediumRemoved;
    } else if (outcome.end == DiagEnd::Aborted) {
        result.verdict = outcome.cardSilent ? BenchVerdict::Silent : BenchVerdict::Stopped;
        result.summary = outcome.cardSilent ? FormatCardSilentEnd(outcome.badUnits, false)
                                            : std::string(diag_text::kTestAborted);
    } else if (fake) {
        result.verdict = BenchVerdict::Fake;
        result.realBytes = fake;
        result.summary = "Fake capacity: the card holds about " + FormatBytes(*fake) + ", not " +
                         FormatBytes(result.advertisedBytes) + ".";
    } else if (!outcome.clean()) {
        // A run can be unclean with no errors counted; the summary then speaks of the unreadable
        // tail.
        result.verdict = BenchVerdict::Bad;
        result.summary = result.errors != 0 ? "Test completed with " + found + " found."
                                            : std::string(diag_text::kUnreadableTailEnd);
    } else {
        result.verdict = BenchVerdict::Passed;
        result.summary = diag_text::kFinishedNoErrorsBox;
    }
    // Only a Bad verdict gets this wording: a fake card that also hit the limit keeps the summary
    // with its real capacity.
    if (outcome.end == DiagEnd::StoppedByErrors && result.verdict == BenchVerdict::Bad) {
        result.summary = "Test stopped with " + found + " found, more than the limit of " +
                         std::to_string(kErrLimitMax) + " errors.";
    }
    return result;
}

BenchCardResult BenchCard::runFakeCheck(BenchCardResult result, storage::BlockDevice& device) {
    // Bound to this function's own result, which is the object returned.
    const auto say = [&](BenchLineKind kind, const std::string& text) {
        result.lines.push_back(text);
        line(kind, text);
    };
    class Lines final : public DiagOperationSink {
    public:
        explicit Lines(const std::function<void(BenchLineKind, const std::string&)>& say)
            : m_say(say) {}
        void onLine(const DiagLine& line) override { m_say(BenchKind(line.kind), line.text); }

    private:
        std::function<void(BenchLineKind, const std::string&)> m_say;
    } lines(say);
    CapacityRunRequest request;
    // The request holds addresses, so the device, the progress and the stop flag must stay valid
    // until the check has run.
    request.device = &device;
    request.devicePath = m_request.device;
    request.journalDirectory = m_request.journalDirectory; // empty: destructive
    request.progress = &m_fake;
    request.stop = &m_stop;
    request.recoveredBytes = &m_recoveryBytes;
    CapacityRun check(request, lines);
    FakeCheckReport report = check.run();
    result.advertisedBytes = report.advertisedBytes;
    switch (report.end) {
    case FakeCheckEnd::Finished:
        result.summary = DescribeVerdict(report);
        if (report.verdict == FakeVerdict::Genuine) {
            result.verdict = BenchVerdict::Passed;
        } else if (report.verdict == FakeVerdict::Fake) {
            result.verdict = BenchVerdict::Fake;
            result.realBytes = report.realBytes;
        } else {
            // A verdict that is neither genuine nor fake counts as a bad card.
            result.verdict = BenchVerdict::Bad;
        }
        break;
    case FakeCheckEnd::Stopped:
        // The check reports the same end for a user's stop and for a silent card; m_silent tells
        // them apart.
        result.verdict = m_silent.load() ? BenchVerdict::Silent : BenchVerdict::Stopped;
        result.summary = DescribeCheckStopped(m_silent.load(), report.restoredPlaces);
        break;
    case FakeCheckEnd::Failed:
        // The device is asked for its size again to tell a pulled card from another failure.
        result.verdict = cardGone(device) ? BenchVerdict::Removed : BenchVerdict::Failed;
        result.summary =
            result.verdict == BenchVerdict::Removed ? DescribeCardGone() : report.error;
        break;
    }
    // A failed check already has its error or the card's removal in the summary, so only other
    // ends need a line for it.
    if (!report.error.empty() && report.end != FakeCheckEnd::Failed) {
        say(BenchLineKind::Error, report.error);
    }
    // Fake and Bad verdicts are left alone, as they say more about the card than the restore does.
    if (report.unrestoredPlaces != 0 && result.verdict == BenchVerdict::Passed) {
        // The card is sound, but its data did not all go back: that is no clean result.
        result.verdict = BenchVerdict::Failed;
        result.summary = report.error.empty() ? result.summary : report.error;
    }
    // Moved last, since the checks above still read the report.
    result.fakeCheck = std::move(report);
    return result;
}

} // namespace quilvorn::engines
