/*
 * Carries one diagnosis from its start checks through the run to its closing lines, turning start
 * statuses and engine events into log lines for the sink. begin() chains the start steps for a
 * caller that may block; a stepped caller makes the same calls and the report calls itself. After
 * Ready, prepareRun() must come before run(), because it resets the results and ties gate,
 * recorder and map to the job. Events updates m_outcome before it passes an error on. Other
 * threads reach a run through m_state.stop, m_gate and m_silent.
 */
#include "engines/diag/diag_operation.h"

#include "engines/diag/diag_texts.h"

#include <utility>

namespace quilvorn::engines {

namespace {

namespace text = diag_text;

DiagLine Warning(std::string line) {
    return {DiagLineKind::Warning, std::move(line)};
}
DiagLine Error(std::string line) {
    return {DiagLineKind::Error, std::move(line)};
}

// A stamped pass's closing lines; those that tell of a card smaller than it says are warnings.
DiagLineKind StampLineKind(const std::string& line) {
    // These prefixes must match the wording of DescribeStampSummary; a line reworded there would
    // drop to Info here.
    return line.starts_with("Fake capacity") || line.starts_with("Sectors share storage")
               ? DiagLineKind::Warning
               : DiagLineKind::Info;
}

} // namespace

std::string DiagOutcome::found() const {
    return FormatBadUnits(badUnits, blocks);
}

std::vector<DiagLine> DiagClosingLines(const DiagOutcome& outcome) {
    switch (outcome.end) {
    case DiagEnd::Aborted:
        // cardSilent counts only with an Aborted end, since the flag may be set just as the run
        // finishes by itself.
        if (outcome.cardSilent) {
            return {Error(FormatCardSilentEnd(outcome.badUnits, outcome.blocks))};
        }
        // A user's stop shares the tail check: with no errors and an unreadable tail both ends
        // give the tail line, with one error neither does.
        [[fallthrough]];
    case DiagEnd::Finished:
        if (outcome.errors == 0 && outcome.unreadableTail) {
            return {Error(text::kUnreadableTailEnd)};
        }
        return {};
    case DiagEnd::MediumRemoved:
        return {Error(text::kMediumRemoved)};
    case DiagEnd::StoppedByErrors:
        break;
    }
    return {};
}

DiagOperation::DiagOperation(DiagStartRequest request, const TestOptions& options,
                             DiagOperationSink& sink)
    : m_request(std::move(request)), m_options(options), m_sink(sink),
      m_state(m_request.state != nullptr ? *m_request.state : m_ownState),
      m_start(
          [this] {
              // The copy always carries a state, the operation's own if the caller gave none. This
              // relies on m_request and m_state being declared, and so initialised, before
              // m_start.
              DiagStartRequest own = m_request;
              own.state = &m_state;
              return own;
          }(),
          m_options, m_setup) {}

void DiagOperation::say(DiagLineKind kind, const std::string& line) {
    m_sink.onLine({kind, line});
}

DiagStartStatus DiagOperation::begin(DiagStartQuestions& questions) {
    const DiagStartLook seen = look();
    if (seen.end) {
        reportEnd(*seen.end);
        return *seen.end;
    }
    const bool yes = AskDiagStartQuestion(questions, seen);
    if (const auto end = DiagStartAnswered(seen.question, yes)) {
        reportEnd(*end);
        return *end;
    }
    const DiagStartStatus cleared = clear();
    // Reported before the status is tested, so a refusal still lists what was unmounted: with two
    // file systems released and a third refused, two Info lines precede the error.
    reportCleared(cleared);
    if (cleared != DiagStartStatus::Probing) {
        return cleared;
    }
    awaitProbe();
    const DiagStartStatus finished = finish();
    reportFinished(finished);
    return finished;
}

void DiagOperation::reportCleared(DiagStartStatus status) {
    for (const auto& fs : m_start.unmounted()) {
        say(DiagLineKind::Info, "Unmounted " + fs.mountPoint.string() + ".");
    }
    if (status != DiagStartStatus::Probing) {
        reportEnd(status);
    } else if (!m_request.capacityCheck) { // the capacity check runs no probe
        say(DiagLineKind::Info, text::kProbing);
    }
}

void DiagOperation::reportFinished(DiagStartStatus status) {
    if (const auto size = m_start.addressableSize()) {
        say(DiagLineKind::Info, FormatAddressableSize(*size));
    } else if (!m_request.capacityCheck) {
        say(DiagLineKind::Error, text::kProbeFailed);
    }
    // Needs addressableSize() to hold a value whenever probeStoppedShort() is true.
    if (m_start.probeStoppedShort()) {
        say(DiagLineKind::Error,
            FormatUnreadableTail(*m_start.addressableSize(), m_start.advertisedSize(),
                                 m_start.sectorSize()));
    }
    // Ready adds nothing here, because refusal() has no lines for it.
    reportEnd(status);
}

void DiagOperation::reportEnd(DiagStartStatus status) {
    for (const DiagLine& line : refusal(status).lines) {
        m_sink.onLine(line);
    }
}

DiagStartRefusal DescribeMediumRefusal(DiagStartStatus status) {
    switch (status) {
    case DiagStartStatus::NoPassToRun:
        return {{}, {Warning(text::kNoPassToRun)}};
    case DiagStartStatus::Busy:
        return {{}, {Error(text::kMediumBusy)}};
    case DiagStartStatus::NoGeometry:
        return {text::kNoTotalSectorsBox, {Error(text::kNoTotalSectors)}};
    case DiagStartStatus::EmptyDrive:
        return {text::kNoCardBox, {Warning(text::kEmptyDrive)}};
    case DiagStartStatus::TooSmall:
        return {text::kTooSmall, {Error(text::kTooSmall)}};
    case DiagStartStatus::WriteProtected:
        return {text::kWriteProtected, {Error(text::kWriteProtected)}};
    default:
        return {};
    }
}

DiagStartRefusal DiagOperation::refusal(DiagStartStatus status) const {
    switch (status) {
    case DiagStartStatus::Declined:
        // The quick test and the capacity check were asked for in one step: a No is the end.
        if (m_request.quick || m_request.capacityCheck) {
            return {};
        }
        return {{}, {Warning(text::kTestingAborted)}};
    case DiagStartStatus::UnmountFailed: {
        const auto& left = m_start.stillMounted();
        // Names the last file system still mounted, or the device when the list is empty.
        const std::string where = left.empty() ? m_start.device() : left.back().mountPoint.string();
        return {"Unable to unmount the file systems of the medium!",
                {Error("Unable to unmount " + where + ": " + m_start.unmountError().message() +
                       ". The test was not started.")}};
    }
    case DiagStartStatus::OpenFailed: // the system refused the card: no format is offered
        return {text::kNoDeviceHandleBox,
                {Error(text::kNoDeviceHandle),
                 Error(FormatOpenErrorLine(m_start.device(), m_start.openError()))}};
    default: // FormatChosen: the front end formats the medium
        return DescribeMediumRefusal(status);
    }
}

void DiagOperation::prepareRun() {
    m_tally = BadUnitTally();
    m_outcome = DiagOutcome();
    m_outcome.blocks = m_options.QuickTest == 1;
    m_outcome.unreadableTail = m_start.probeStoppedShort();
    m_silent.store(false);
    // A pause left on the gate would otherwise hold the run. m_state.stop is not reset here, so an
    // earlier stop request is not cancelled by this method.
    m_gate.resume();
    m_setup.job.pPause = &m_gate;
    m_recorder.begin(m_setup.job);
    m_surface = SurfaceMap::ForJob(m_setup.job);
    say(DiagLineKind::Info, text::kTestStarted);
}

const DiagOutcome& DiagOperation::run() {
    // Until this returns, outcome().end still reads Finished, its default; a sink must go by the
    // argument of onEnd.
    m_outcome.end = DiagThreadProc(m_setup.job, m_surfaceFeed);
    m_outcome.cardSilent = m_silent.load();
    return m_outcome;
}

void DiagOperation::requestStop() {
    // Stored before the notify, so that a worker woken at the gate finds the request.
    m_state.stop.store(1);
    m_gate.notify();
}

void DiagOperation::stopForSilence() {
    // Set before the stop; the other way round, onAborted() could run first and log a user's
    // abort.
    m_silent.store(true);
    requestStop();
}

DiagRunFacts DiagOperation::facts() const {
    DiagRunFacts facts;
    facts.test = m_request.quick ? EvidenceTest::QTest : EvidenceTest::Diagnose;
    facts.end = m_outcome.end;
    facts.cardSilent = m_outcome.cardSilent;
    facts.unreadableTail = m_outcome.unreadableTail;
    facts.options = m_options;
    return facts;
}

void DiagOperation::Events::onError(const DiagErrorInfo& error) {
    const std::string line = FormatErrorLine(error);
    m_op.m_tally.add(error);
    // The same sector failing in two passes makes errors 2 but badUnits 1.
    m_op.m_outcome.errors = m_op.m_tally.events();
    m_op.m_outcome.badUnits = m_op.m_tally.distinct();
    m_op.m_outcome.lastErrorLine = line;
    m_op.say(DiagLineKind::Error, line);
    m_op.m_sink.onError(error);
}

void DiagOperation::Events::onFinished() {
    m_op.say(DiagLineKind::Info, text::kTestFinished);
    m_op.m_sink.onEnd(DiagEnd::Finished);
}

void DiagOperation::Events::onAborted() {
    if (!m_op.m_silent.load()) { // else no user stopped it: its closing line says why it ended
        m_op.say(DiagLineKind::Info, text::kTestAborted);
    }
    m_op.m_sink.onEnd(DiagEnd::Aborted);
}

void DiagOperation::Events::onMediumRemoved() {
    // No line is said here; DiagClosingLines supplies it from the outcome.
    m_op.m_sink.onEnd(DiagEnd::MediumRemoved);
}

void DiagOperation::Events::onStampSummary(const StampSummary& summary) {
    const std::string lines = DescribeStampSummary(summary);
    for (std::size_t at = 0; at < lines.size();) {
        // Clipping npos to the size keeps end + 1 from wrapping to 0 and looping forever. "a\n\nb"
        // gives "a", skips the empty line, gives "b" and stops at 5.
        const std::size_t end = std::min(lines.find('\n', at), lines.size());
        if (end > at) {
            const std::string line = lines.substr(at, end - at);
            m_op.say(StampLineKind(line), line);
        }
        at = end + 1;
    }
    m_op.m_sink.onStampSummary(summary);
}

void DiagOperation::Events::onUnitsDone(const DiagUnitsDone& done) {
    m_op.m_sink.onUnitsDone(done);
}

} // namespace quilvorn::engines
