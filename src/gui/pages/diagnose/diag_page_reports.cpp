// The Diagnose page's handling of the worker's reports, Stop, and the end of a run.

#include "engines/diag/diag_texts.h"
#include "gui/dialogs/format_dialog.h"
#include "gui/main_window.h"
#include "gui/pages/diagnose/diagnose_run.h"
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

void CCardDiagDialog::OnLine(const QString& text, engines::DiagLineKind kind) {
    switch (kind) {
    case engines::DiagLineKind::Info:
        mainWindow().AddEvent(text, EVENT_INFO);
        return;
    case engines::DiagLineKind::Warning:
        mainWindow().AddEvent(text, EVENT_WARNING);
        return;
    case engines::DiagLineKind::Error:
        mainWindow().AddEvent(text, EVENT_ERROR);
        return;
    }
}

void CCardDiagDialog::OnDiagEnd(engines::DiagEnd end) {
    if (end == engines::DiagEnd::Finished) {
        m_timer->stop();
        showProgressComplete();
    } else if (end == engines::DiagEnd::Aborted) {
        showProgressStopped(); // the figures stay where the run stopped
    }
}

void CCardDiagDialog::OnWorkerEnded() {
    m_run->ended();
    m_endPending = true;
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
    if (!m_running || m_run->hasEnded()) {
        return;
    }
    // The run holds while the question is open, so it cannot finish behind it; No lets it go
    // on, unless the user had paused it.
    const bool heldHere = !m_run->isPaused() && m_run->pause();
    OnTimer();
    bool stop = false;
    {
        ReportScope scope(m_reportDepth);
        stop = askToStopOperation();
    }
    if (m_endPending) {
        completeRun(); // the run ended while the question was open, and closed it
        return;
    }
    if (!stop) {
        if (heldHere) {
            m_run->resume();
            OnTimer();
        }
        return;
    }
    // The stop request comes first, so a resumed worker stops after its very next good unit.
    m_run->requestStop();
    if (!m_run->resume()) {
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
    if (!m_endPending) {
        return;
    }
    m_endPending = false;
    m_timer->stop();
    closeDevice();
    setPauseCaption(false);
    const engines::DiagOutcome& outcome = m_run->op()->outcome();
    const engines::TestOptions& options = m_run->op()->options();
    offerEvidence();

    MainWindow& main = mainWindow();
    // The lines both front ends close with; the box says it again, or sums up.
    const auto closing = engines::DiagClosingLines(outcome);
    const QString closingText =
        closing.empty() ? QString() : QString::fromStdString(closing.front().text);
    const bool clean = outcome.errors == 0;
    switch (outcome.end) {
    case engines::DiagEnd::Finished:
        for (const auto& line : closing) {
            OnLine(QString::fromStdString(line.text), line.kind);
        }
        SetRunning(false);
        if (!closingText.isEmpty()) {
            main.FrameworkBox(closingText, PromptButtons::Ok, PromptIcon::Warning);
        } else if (clean) {
            main.FrameworkBox(Latin1(text::kFinishedNoErrorsBox), PromptButtons::Ok,
                              PromptIcon::Information);
        } else {
            main.FrameworkBox(QStringLiteral("Test completed with %1 found, see the event log.")
                                  .arg(QString::fromStdString(outcome.found())),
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
    case engines::DiagEnd::Aborted:
        // Ended by the watch, no user stopped it, or stopped on a card the probe could not read
        // to its end: the closing line says so.
        for (const auto& line : closing) {
            OnLine(QString::fromStdString(line.text), line.kind);
        }
        SetRunning(false);
        if (!closingText.isEmpty()) {
            main.FrameworkBox(closingText, PromptButtons::Ok, PromptIcon::Warning);
        } else if (clean) {
            main.FrameworkBox(Latin1(text::kAbortedNoErrorsBox), PromptButtons::Ok,
                              PromptIcon::Information);
        } else {
            main.FrameworkBox(QStringLiteral("Test aborted by user with %1 found, see the event "
                                             "log.")
                                  .arg(QString::fromStdString(outcome.found())),
                              PromptButtons::Ok, PromptIcon::Warning);
        }
        break;
    case engines::DiagEnd::MediumRemoved:
        // Nothing beyond the point where the card went was tested: no clean result, and the
        // rest is not counted as bad.
        showProgressStopped();
        for (const auto& line : closing) {
            OnLine(QString::fromStdString(line.text), line.kind);
        }
        SetRunning(false);
        main.FrameworkBox(
            outcome.badUnits == 0
                ? QStringLiteral("The card was removed. The test ended before it was complete.")
                : QStringLiteral("The card was removed. The test ended before it was "
                                 "complete, with %1 found, see the event log.")
                      .arg(QString::fromStdString(outcome.found())),
            PromptButtons::Ok, PromptIcon::Warning);
        break;
    case engines::DiagEnd::StoppedByErrors:
        showProgressStopped();
        if (options.StopAtError == 1) {
            main.AddEvent(QStringLiteral("Test stopped at the first error. To go on after errors, "
                                         "clear \"Stop when error occurs\" in Options..."),
                          EVENT_WARNING);
            SetRunning(false);
            // The box shows the last bad unit as the engine words it.
            main.FrameworkBox(QString::fromStdString(outcome.lastErrorLine) + QLatin1Char('\n'));
        } else {
            main.AddEvent(QStringLiteral("Test stopped after %1 errors, more than the limit of %2.")
                              .arg(outcome.errors)
                              .arg(options.ErrLimit),
                          EVENT_WARNING);
            SetRunning(false);
            main.FrameworkBox(QStringLiteral("Test stopped after %1 errors, more than the limit "
                                             "of %2, with %3 found, see the event log.")
                                  .arg(outcome.errors)
                                  .arg(options.ErrLimit)
                                  .arg(QString::fromStdString(outcome.found())),
                              PromptButtons::Ok, PromptIcon::Warning);
        }
        break;
    }
}

} // namespace quilvorn::gui
