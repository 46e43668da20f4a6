// The Diagnose page's handling of the worker's reports, Stop, and the end of a run.

#include "engines/diag/diag_texts.h"
#include "gui/dialogs/format_dialog.h"
#include "gui/main_window.h"
#include "gui/pages/diagnose/diag_worker.h"
#include "gui/pages/diagnose_page.h"

#include <QTimer>

namespace quilvorn::gui {

namespace {

namespace text = engines::diag_text;

QString Latin1(const char* text) {
    return QString::fromLatin1(text);
}

// Counts the handlers with a box open: while one is, the worker's end may arrive, and it then
// waits for the box.
class ReportScope {
public:
    explicit ReportScope(int& depth) : m_depth(depth) { ++m_depth; }
    ~ReportScope() { --m_depth; }
    ReportScope(const ReportScope&) = delete;
    ReportScope& operator=(const ReportScope&) = delete;

private:
    int& m_depth;
};

} // namespace

void CCardDiagDialog::OnDiagError(const engines::DiagErrorInfo& error) {
    // The line names the step that failed and why, as the command line's does. The engine has
    // applied the error rule already: a run it ends reports StoppedByErrors at its end.
    const QString errorText = QString::fromStdString(engines::FormatErrorLine(error));
    m_tally.add(error);
    m_lastErrorText = errorText + QLatin1Char('\n'); // the box shows it as the engine words it
    // Logged as it happens; a box for it comes once the run has ended.
    mainWindow().AddEvent(errorText, EVENT_ERROR);
}

void CCardDiagDialog::OnStampSummary(const QString& lines) {
    for (const QString& line : lines.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        const bool fake = line.startsWith(QLatin1String("Fake capacity")) ||
                          line.startsWith(QLatin1String("Sectors share storage"));
        mainWindow().AddEvent(line, fake ? EVENT_WARNING : EVENT_INFO);
    }
}

void CCardDiagDialog::OnDiagFinished() {
    m_timer->stop();
    showProgressComplete();
    mainWindow().AddEvent(Latin1(text::kTestFinished), EVENT_INFO);
}

void CCardDiagDialog::OnDiagAborted() {
    // The figures stay where the run stopped.
    showProgressStopped();
    if (!m_silence.silent()) { // else no user stopped it: its end says why it ended
        mainWindow().AddEvent(Latin1(text::kTestAborted), EVENT_INFO);
    }
}

void CCardDiagDialog::OnWorkerEnded(engines::DiagEnd end) {
    m_silence.end();
    m_pendingEnd = end;
    if (m_reportDepth == 0) {
        completeRun();
        return;
    }
    closeStopQuestion(); // an open stop question has nothing left to stop: it closes
}

void CCardDiagDialog::OnStop() {
    if (isStarting()) {
        abandonStart();
        return;
    }
    if (m_checkingCapacity) {
        stopCapacityCheck();
        return;
    }
    if (!m_running || m_worker->hasEnded()) {
        return;
    }
    // The run holds while the question is open, so it cannot finish behind it; No lets it go
    // on, unless the user had paused it.
    const bool heldHere = !m_worker->isPaused() && m_worker->pause();
    OnTimer();
    bool stop = false;
    {
        ReportScope scope(m_reportDepth);
        stop = askToStopOperation();
    }
    if (m_pendingEnd) {
        completeRun(); // the run ended while the question was open, and closed it
        return;
    }
    if (!stop) {
        if (heldHere) {
            m_worker->resume();
            OnTimer();
        }
        return;
    }
    // The stop request comes first, so a resumed worker stops after its very next good unit.
    m_worker->requestStop();
    if (!m_worker->resume()) {
        mainWindow().MessageBox(QStringLiteral("Unable to resume operation thread!"),
                                QStringLiteral("Error"), PromptIcon::Warning, PromptButtons::Ok,
                                this);
    }
    setPauseCaption(false);
    showStopPending();
}

// The rest of a run's end, once its worker has returned: the device is free, the page goes back
// to idle before the closing box, and the format step may follow the box.
void CCardDiagDialog::completeRun() {
    if (!m_pendingEnd) {
        return;
    }
    const engines::DiagEnd end = *m_pendingEnd;
    m_pendingEnd.reset();
    m_worker->joinIfEnded();
    m_timer->stop();
    closeDevice();
    setPauseCaption(false);
    offerEvidence(end);

    MainWindow& main = mainWindow();
    const std::uint64_t bad = m_tally.distinct();
    switch (end) {
    case engines::DiagEnd::Finished:
        SetRunning(false);
        if (bad == 0 && m_unreadableTail) {
            main.AddEvent(Latin1(text::kUnreadableTailEnd), EVENT_ERROR);
            main.FrameworkBox(Latin1(text::kUnreadableTailEnd), PromptButtons::Ok,
                              PromptIcon::Warning);
        } else if (bad == 0) {
            main.FrameworkBox(Latin1(text::kFinishedNoErrorsBox), PromptButtons::Ok,
                              PromptIcon::Information);
        } else {
            main.FrameworkBox(QStringLiteral("Test completed with %1 found, see the event log.")
                                  .arg(badUnitsText(bad)),
                              PromptButtons::Ok, PromptIcon::Warning);
        }
        // The result first, so that the user knows what the card is worth before erasing it
        // again; the format holds the window as a run does.
        if (m_options.FormatAfterDone == 1) {
            holdControls(true);
            FormatSelectedDrive();
            holdControls(false);
        }
        break;
    case engines::DiagEnd::Aborted: {
        // Ended by the watch, no user stopped it; nothing after the silence was tested.
        const QString silentEnd =
            m_silence.silent() ? QString::fromStdString(
                                     engines::FormatCardSilentEnd(bad, m_options.QuickTest == 1))
                               : QString();
        if (!silentEnd.isEmpty()) {
            main.AddEvent(silentEnd, EVENT_ERROR);
        }
        SetRunning(false);
        if (!silentEnd.isEmpty()) {
            main.FrameworkBox(silentEnd, PromptButtons::Ok, PromptIcon::Warning);
        } else if (bad == 0 && m_unreadableTail) {
            main.AddEvent(Latin1(text::kUnreadableTailEnd), EVENT_ERROR);
            main.FrameworkBox(Latin1(text::kUnreadableTailEnd), PromptButtons::Ok,
                              PromptIcon::Warning);
        } else if (bad == 0) {
            main.FrameworkBox(Latin1(text::kAbortedNoErrorsBox), PromptButtons::Ok,
                              PromptIcon::Information);
        } else {
            main.FrameworkBox(QStringLiteral("Test aborted by user with %1 found, see the event "
                                             "log.")
                                  .arg(badUnitsText(bad)),
                              PromptButtons::Ok, PromptIcon::Warning);
        }
        engines::g_bStopTest.store(0);
        break;
    }
    case engines::DiagEnd::MediumRemoved:
        // Nothing beyond the point where the card went was tested: no clean result, and the
        // rest is not counted as bad.
        showProgressStopped();
        main.AddEvent(Latin1(text::kMediumRemoved), EVENT_ERROR);
        SetRunning(false);
        main.FrameworkBox(
            bad == 0
                ? QStringLiteral("The card was removed. The test ended before it was complete.")
                : QStringLiteral("The card was removed. The test ended before it was "
                                 "complete, with %1 found, see the event log.")
                      .arg(badUnitsText(bad)),
            PromptButtons::Ok, PromptIcon::Warning);
        break;
    case engines::DiagEnd::StoppedByErrors:
        showProgressStopped();
        if (m_options.StopAtError == 1) {
            main.AddEvent(QStringLiteral("Test stopped at the first error. To go on after errors, "
                                         "clear \"Stop when error occurs\" in Options..."),
                          EVENT_WARNING);
            SetRunning(false);
            main.FrameworkBox(m_lastErrorText);
        } else {
            main.AddEvent(QStringLiteral("Test stopped after %1 errors, more than the limit of %2.")
                              .arg(m_tally.events())
                              .arg(m_options.ErrLimit),
                          EVENT_WARNING);
            SetRunning(false);
            main.FrameworkBox(QStringLiteral("Test stopped after %1 errors, more than the limit "
                                             "of %2, with %3 found, see the event log.")
                                  .arg(m_tally.events())
                                  .arg(m_options.ErrLimit)
                                  .arg(badUnitsText(bad)),
                              PromptButtons::Ok, PromptIcon::Warning);
        }
        break;
    }
}

QString CCardDiagDialog::badUnitsText(std::uint64_t count) const {
    // In a quick test every error stands for a block (one track) that starts at its sector.
    return QString::fromStdString(engines::FormatBadUnits(count, m_options.QuickTest == 1));
}

} // namespace quilvorn::gui
