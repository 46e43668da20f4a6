// The Diagnose page's handling of the worker's reports, the end of a run and the format step.

#include "engines/diag/diag_texts.h"
#include "gui/main_window.h"
#include "gui/pages/diagnose/diag_worker.h"
#include "gui/pages/diagnose/format_dialog.h"
#include "gui/pages/diagnose_page.h"

#include <QTimer>
#include <cstring>

namespace quilvorn::gui {

namespace {

namespace text = engines::diag_text;

QString Latin1(const char* text) {
    return QString::fromLatin1(text);
}

// Counts the report handlers under way: a box opened in one lets the worker's end arrive
// before the handler has finished, and the end then waits for it.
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

void CCardDiagDialog::OnDiagError(const DiagErrorEvent& error) {
    {
        ReportScope scope(m_reportDepth);
        // The engine names the reason: errno's text, or for a verify error what differed.
        const std::string reason =
            !error.message.isEmpty()
                ? error.message.toStdString()
                : std::string(std::strerror(static_cast<int>(error.lastError)));
        const QString errorText =
            QString::fromStdString(engines::FormatErrorText(error.sector, reason));
        ++m_errorRecords;
        if (m_options.StopAtError == 1) {
            mainWindow().FrameworkBox(errorText);
        }
        // One row of the log per error; the line break that ends the text has no place in it.
        mainWindow().AddEvent(errorText.trimmed(), EVENT_ERROR);
        if (engines::ErrorEndsRun(m_options, static_cast<std::uint64_t>(m_errorRecords))) {
            m_timer->stop();
        }
    }
    if (m_reportDepth == 0 && m_pendingEnd) {
        completeRun();
    }
}

void CCardDiagDialog::OnDiagFinished() {
    m_timer->stop();
    showProgressComplete();
    mainWindow().AddEvent(Latin1(text::kTestFinished), EVENT_INFO);
}

void CCardDiagDialog::OnDiagAborted() {
    m_timer->stop();
    showProgressComplete();
    mainWindow().AddEvent(Latin1(text::kTestAborted), EVENT_INFO);
}

void CCardDiagDialog::OnWorkerEnded(engines::DiagEnd end) {
    m_pendingEnd = end;
    if (m_reportDepth == 0) {
        completeRun();
    }
}

// The rest of a run's end, once its worker has returned: the device is free, the format step
// may run, and the page goes back to idle before the closing box.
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

    MainWindow& main = mainWindow();
    switch (end) {
    case engines::DiagEnd::Finished:
        if (m_options.FormatAfterDone == 1) {
            FormatSelectedDrive();
        }
        SetRunning(false);
        if (m_errorRecords == 0) {
            main.FrameworkBox(Latin1(text::kFinishedNoErrorsBox), PromptButtons::Ok,
                              PromptIcon::Information);
        } else {
            main.FrameworkBox(QStringLiteral("Test completed with %1 found, see the event log.")
                                  .arg(badUnitsText(m_errorRecords)),
                              PromptButtons::Ok, PromptIcon::Warning);
        }
        break;
    case engines::DiagEnd::Aborted:
        SetRunning(false);
        if (m_errorRecords == 0) {
            main.FrameworkBox(Latin1(text::kAbortedNoErrorsBox), PromptButtons::Ok,
                              PromptIcon::Information);
        } else {
            main.FrameworkBox(QStringLiteral("Test aborted by user with %1 found, see the event "
                                             "log.")
                                  .arg(badUnitsText(m_errorRecords)),
                              PromptButtons::Ok, PromptIcon::Warning);
        }
        engines::g_bStopTest.store(0);
        break;
    case engines::DiagEnd::MediumRemoved:
        SetRunning(false);
        main.AddEvent(Latin1(text::kMediumRemoved), EVENT_ERROR);
        break;
    case engines::DiagEnd::StoppedByErrors:
        SetRunning(false);
        // With "Stop when error occurs" the error's own box has said it all.
        if (m_options.StopAtError != 1) {
            main.FrameworkBox(QStringLiteral("Test stopped with %1 found, more than the limit of "
                                             "%2 errors, see the event log.")
                                  .arg(badUnitsText(m_errorRecords))
                                  .arg(m_options.ErrLimit),
                              PromptButtons::Ok, PromptIcon::Warning);
        }
        break;
    }
}

QString CCardDiagDialog::badUnitsText(int count) const {
    // In a quick test every error stands for a block (one track) that starts at its sector.
    const bool blocks = m_options.QuickTest == 1;
    if (count == 1) {
        return blocks ? QStringLiteral("1 bad block") : QStringLiteral("1 bad sector");
    }
    return (blocks ? QStringLiteral("%1 bad blocks") : QStringLiteral("%1 bad sectors")).arg(count);
}

void CCardDiagDialog::FormatSelectedDrive() {
    formatDrive(true);
}

void CCardDiagDialog::formatDrive(bool logged) {
    MainWindow& main = mainWindow();
    const QString drive = main.GetSelectedDrive();
    if (logged) {
        main.AddEvent(QStringLiteral("Format drive ") + drive + QStringLiteral(" now."),
                      EVENT_INFO);
    }
    QString errorText;
    const storage::FormatOutcome outcome =
        RunFormatDialog(this, drive, selectedDriveSize(drive), &errorText);
    RefreshDriveInfo();
    if (!logged) {
        return;
    }
    switch (outcome) {
    case storage::FormatOutcome::CannotFormat:
        main.AddEvent(QStringLiteral("The drive cannot be formatted."), EVENT_WARNING);
        break;
    case storage::FormatOutcome::Canceled:
        main.AddEvent(QStringLiteral("Format canceled."), EVENT_WARNING);
        break;
    case storage::FormatOutcome::DoneWithErrors:
        main.AddEvent(QStringLiteral("Format done with errors."), EVENT_ERROR);
        break;
    case storage::FormatOutcome::Done:
        main.AddEvent(QStringLiteral("Format done."), EVENT_INFO);
        break;
    }
    // Why it failed, in mkfs's own words, beside the outcome.
    if (!errorText.isEmpty() && (outcome == storage::FormatOutcome::CannotFormat ||
                                 outcome == storage::FormatOutcome::DoneWithErrors)) {
        main.AddEvent(errorText.simplified(), outcome == storage::FormatOutcome::DoneWithErrors
                                                  ? EVENT_ERROR
                                                  : EVENT_WARNING);
    }
}

} // namespace quilvorn::gui
