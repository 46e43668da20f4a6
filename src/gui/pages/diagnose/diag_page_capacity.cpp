// The Diagnose page's capacity check once started: the check on its own thread, its progress
// in the Action line and its verdict in the log.
#include "engines/diag/diag_texts.h"
#include "engines/fake/fake_texts.h"
#include "engines/fake/undo_journal.h"
#include "gui/main_window.h"
#include "gui/pages/diagnose/diagnose_run.h"
#include "gui/pages/diagnose_page.h"
#include "gui/widgets/picture_button.h"
#include "storage/units.h"

#include <QLabel>
#include <QProgressBar>
#include <QTimer>
#include <system_error>

namespace quilvorn::gui {

namespace {

using storage::kMiB;

// The phases in the order a check goes through them, for the current bar.
int phasePercent(engines::FakePhase phase) {
    // Multiplied before the division, as integer division first would give 0 for each phase before
    // Done. If Done were 5, phase 2 would give 2 * 100 / 5 = 40; Done itself gives 100.
    return static_cast<int>(phase) * 100 / static_cast<int>(engines::FakePhase::Done);
}

} // namespace

void CCardDiagDialog::startCapacityCheck(const std::shared_ptr<engines::DiagOperation>& op) {
    MainWindow& main = mainWindow();
    // Kept for the evidence at the end of the check, which names this drive and does not ask for
    // the selection again.
    m_figuresDrive = main.GetSelectedDrive();
    if (!m_run->startCapacityCheck(op, engines::DefaultJournalDirectory())) {
        // A failed start brings no ended signal, so OnCapacityEnded() will not clean up: the
        // device, the held controls and the flag are released here.
        main.AddEvent(QStringLiteral("Unable to start the check thread."), EVENT_ERROR);
        closeDevice();
        holdControls(false);
        m_checkingCapacity = false;
        return;
    }
    SetRunning(true);
    m_pause->setEnabled(false); // the check has no place to hold
    m_timer->start();
}

void CCardDiagDialog::showCapacityProgress() {
    // Before a first start there is no run to read progress from. After the end the thread is
    // joined but hasEnded() stays true, so the last call from OnCapacityEnded() still gets
    // through.
    if (!m_run->capacity().running() && !m_run->capacity().hasEnded()) {
        return;
    }
    const auto& progress = m_run->capacity().progress();
    // The phase is read once, so that the bars and the Action line agree while the check's thread
    // moves on.
    const auto phase = static_cast<engines::FakePhase>(progress.phase.load());
    const int percent = phasePercent(phase);
    // Both bars show the same figure: it moves by whole phases, not by places checked.
    m_currentBar->setValue(percent);
    m_totalBar->setValue(percent);
    m_currentText->setText(QString::fromStdString(engines::FormatCurrentProgress(percent)));
    m_totalText->setText(QString::fromStdString(engines::FormatTotalProgress(percent)));
    // The shift by 20 divides by 1,048,576 and rounds down: 5,767,168 bytes, or 5.5 MiB, show as 5
    // MB.
    m_actionText->setText(QStringLiteral("Action: %1, %2 places checked, %3 MB written")
                              .arg(QString::fromLatin1(engines::FakePhaseText(phase)))
                              .arg(progress.placesChecked.load())
                              .arg(progress.bytesWritten.load() >> 20));
}

void CCardDiagDialog::stopCapacityCheck() {
    if (m_run->stopCapacityCheck()) {
        mainWindow().AddEvent(QStringLiteral("Stopping; the card's data goes back first."),
                              EVENT_INFO);
        showStopPending();
    }
}

void CCardDiagDialog::OnCapacityNote(const QString& text, bool warning) {
    mainWindow().AddEvent(text, warning ? EVENT_WARNING : EVENT_INFO);
}

void CCardDiagDialog::OnCapacityEnded() {
    m_run->ended();
    m_timer->stop();
    // The timer no longer fires, so the final figures are drawn here once more.
    showCapacityProgress();
    MainWindow& main = mainWindow();
    const engines::FakeCheckReport& report = m_run->capacity().report();
    for (const auto& line : m_run->capacity().check().closingLines()) {
        OnLine(QString::fromStdString(line.text), line.kind);
    }
    // A check that reached no judgement logs its closing lines only, with no verdict, evidence or
    // totals.
    if (report.judged) {
        const bool genuine = report.verdict == engines::FakeVerdict::Genuine;
        main.AddEvent(QString::fromStdString(engines::DescribeVerdict(report)),
                      genuine ? EVENT_INFO : EVENT_WARNING);
        for (const auto& item : report.evidence) {
            main.AddEvent(QString::fromStdString(engines::DescribeEvidence(item)), EVENT_INFO);
        }
        main.AddEvent(QStringLiteral("Checked %1 places in %2 s; wrote %3.")
                          .arg(report.placesChecked)
                          .arg(report.seconds, 0, 'f', 1)
                          .arg(QString::fromStdString(engines::FormatBytes(report.bytesWritten))),
                      EVENT_INFO);
    }
    offerCapacityEvidence();
    const auto& op = m_run->op();
    // The path is copied before closeDevice(), as the partition step further down still needs it.
    const std::string device = op->device() != nullptr ? op->device()->path() : std::string();
    closeDevice();
    m_checkingCapacity = false;
    SetRunning(false);
    // Asked only once the device is closed and the page is idle. The new partition starts at 1 MB,
    // so a real size of at least 2 MiB leaves room behind that start; with 1.5 MiB the question is
    // not asked.
    if (report.judged && report.verdict == engines::FakeVerdict::Fake &&
        report.realBytes >= 2 * kMiB) {
        const QString size = QString::fromStdString(engines::FormatBytes(report.realBytes));
        const QString question =
            QStringLiteral("The card holds only %1. Give it one partition of that size and "
                           "format it now? This erases the card.")
                .arg(size);
        if (main.MessageBox(question, QStringLiteral("Fake capacity"), PromptIcon::Question,
                            PromptButtons::YesNo, this) == PromptAnswer::Yes) {
            formatToRealCapacity(device, report.realBytes);
        }
    }
}

} // namespace quilvorn::gui
