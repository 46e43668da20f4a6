// The Diagnose page from Start, Q-Test or Check capacity to the start of the worker or the
// check: the page's side of the start sequence (engines/diag/diag_start.h), its boxes and its
// log lines. The steps that may wait (polkit's password dialog behind an unmount or an open, a
// slow card) run on a background task; the window asks the questions between them.

#include "engines/diag/diag_texts.h"
#include "engines/fake/undo_journal.h"
#include "gui/app/framework_message.h"
#include "gui/main_window.h"
#include "gui/pages/diagnose/diag_worker.h"
#include "gui/pages/diagnose/evidence_bar.h"
#include "gui/pages/diagnose/surface_map_view.h"
#include "gui/pages/diagnose_page.h"
#include "gui/widgets/drive_combo_box.h"
#include "gui/widgets/picture_button.h"
#include "gui/widgets/progress_popup.h"
#include "gui/widgets/range_spin_edit.h"

#include <QComboBox>
#include <QTimer>
#include <filesystem>
#include <optional>
#include <system_error>
#include <utility>

namespace quilvorn::gui {

namespace {

namespace text = engines::diag_text;

QString Latin1(const char* text) {
    return QString::fromLatin1(text);
}

// The erase question, naming the drive and what will be unmounted before the run writes.
QString EraseQuestion(const std::optional<storage::DriveEntry>& entry, const QString& drive,
                      const std::vector<storage::MountedFilesystem>& mounted) {
    QString question = Latin1(text::kEraseQuestion) + QStringLiteral("\n\nDrive: ");
    if (entry) {
        question += QStringLiteral("%1, %2, ")
                        .arg(QString::fromStdString(entry->label),
                             QString::fromStdString(storage::FormatDriveSize(entry->sizeBytes)));
    }
    question += drive;
    if (!mounted.empty()) {
        question += QStringLiteral("\n\nThese mounted file systems will be unmounted first:");
        for (const auto& fs : mounted) {
            question +=
                QStringLiteral("\n%1 (%2, %3)")
                    .arg(QString::fromStdString(fs.mountPoint.string()),
                         QString::fromStdString(fs.fsType), QString::fromStdString(fs.source));
        }
    }
    return question;
}

// The start's questions as the page's boxes. The erase question defaults to Cancel: Enter
// alone erases nothing.
class PageQuestions final : public engines::DiagStartQuestions {
public:
    PageQuestions(MainWindow& main, QWidget* page, std::optional<storage::DriveEntry> entry,
                  QString drive)
        : m_main(main), m_page(page), m_entry(std::move(entry)), m_drive(std::move(drive)) {}

    bool confirmErase(const std::vector<storage::MountedFilesystem>& mounted) override {
        PromptRequest request = m_main.FrameworkRequest(EraseQuestion(m_entry, m_drive, mounted),
                                                        PromptButtons::OkCancel);
        request.defaultAnswer = PromptAnswer::Cancel;
        return m_main.prompt().ask(request) == PromptAnswer::Ok;
    }
    bool confirmCapacityCheck(const std::vector<storage::MountedFilesystem>& mounted) override {
        QString text = QStringLiteral("The capacity check writes test data over parts of %1 and "
                                      "puts back what was there when it ends.")
                           .arg(m_drive);
        if (!mounted.empty()) {
            text += QStringLiteral(" Its file systems are unmounted first.");
        }
        text += QStringLiteral(" Continue?");
        PromptRequest request = m_main.FrameworkRequest(text, PromptButtons::OkCancel);
        request.defaultAnswer = PromptAnswer::Cancel;
        return m_main.prompt().ask(request) == PromptAnswer::Ok;
    }
    bool offerFormat() override {
        return m_main.MessageBox(Latin1(text::kNoTotalSectorsQuestion), QStringLiteral("Probelm"),
                                 PromptIcon::Warning, PromptButtons::YesNo,
                                 m_page) == PromptAnswer::Yes;
    }

private:
    MainWindow& m_main;
    QWidget* m_page;
    std::optional<storage::DriveEntry> m_entry;
    QString m_drive;
};

} // namespace

// A start under way, shared with the step running on the background task: the operation works
// on options, a setup and a stop of its own, so that an abandoned step touches nothing of the
// page or of a later run.
struct DiagStarting {
    DiagStarting(const engines::DiagStartRequest& request, const engines::TestOptions& options,
                 engines::DiagOperationSink& sink, const storage::DriveEntry* listed,
                 QString drivePath)
        : op(std::make_shared<engines::DiagOperation>(request, options, sink)),
          drive(std::move(drivePath)) {
        if (listed != nullptr) {
            entry = *listed; // a copy: the list may be refilled while a box is open
        }
    }

    std::shared_ptr<engines::DiagOperation> op;
    std::optional<storage::DriveEntry> entry;
    QString drive;
    bool quick = false;
};

void CCardDiagDialog::OnStart() {
    runTest(false);
}

void CCardDiagDialog::OnQuickTest() {
    runTest(true);
}

void CCardDiagDialog::OnCheckCapacity() {
    if (m_running || m_starting) {
        return;
    }
    // The undo journal must have a place before anything is asked or touched.
    const std::filesystem::path journals = engines::DefaultJournalDirectory();
    std::error_code ec;
    if (!journals.empty()) {
        std::filesystem::create_directories(journals, ec);
    }
    if (journals.empty() || ec) {
        mainWindow().AddEvent(
            QStringLiteral("There is no directory for the undo journal (%1); the capacity "
                           "check was not started.")
                .arg(QString::fromStdString(ec ? ec.message() : std::string("no home"))),
            EVENT_ERROR);
        return;
    }
    runTest(true, true);
}

void CCardDiagDialog::runTest(bool quick, bool capacity) {
    if (m_running || m_starting) {
        return;
    }
    MainWindow& main = mainWindow();

    // The full test takes the cycle count and the pattern from the page; the quick test has
    // its own.
    if (!quick) {
        const auto cycles = TakeRangedInteger(
            *m_cycles, [this](const QString& text) { FrameworkMessage(this, text); });
        if (!cycles) {
            return;
        }
        m_cycleCount = *cycles;
        m_patternIndex = std::max(0, m_pattern->currentIndex());
    }

    const QString drive = main.GetSelectedDrive();
    if (drive.isEmpty()) {
        main.FrameworkBox(Latin1(text::kNoSelectedDriveBox));
        if (!quick) {
            main.AddEvent(Latin1(text::kNoDrivesSelected), EVENT_WARNING);
        }
        return;
    }

    engines::DiagStartRequest request;
    request.device = drive.toStdString();
    request.quick = quick;
    request.capacityCheck = capacity;
    if (!quick) {
        request.stamped = m_patternIndex == m_pattern->count() - 1; // "STAMPED"
        request.fill =
            request.stamped ? 0 : engines::ChoosePatternByte(m_patternIndex, m_patterns, m_random);
        request.cycles = static_cast<std::uint32_t>(m_cycleCount);
    }
    const storage::DriveEntry* entry = selectedEntry(drive);
    request.listedEmpty = entry != nullptr && entry->sizeBytes == 0;
    request.timing = m_timing;
    const auto starting =
        std::make_shared<DiagStarting>(request, m_options, m_worker->bridge(), entry, drive);
    starting->quick = quick;
    m_starting = starting;
    m_checkingCapacity = capacity;

    // Held as during a run until the start is over; Stop abandons it.
    holdControls(true);
    m_stop->setEnabled(true);
    m_startStep.start<engines::DiagStartLook>(
        [op = starting->op] { return op->look(); },
        [this](engines::DiagStartLook seen) { looked(seen); });
}

void CCardDiagDialog::looked(const engines::DiagStartLook& seen) {
    const std::shared_ptr<DiagStarting> starting = m_starting;
    if (seen.end) {
        starting->op->reportEnd(*seen.end);
        endStart(*seen.end);
        return;
    }
    PageQuestions questions(mainWindow(), this, starting->entry, starting->drive);
    bool yes = true;
    switch (seen.question) {
    case engines::DiagStartQuestion::OfferFormat:
        yes = questions.offerFormat();
        break;
    case engines::DiagStartQuestion::ConfirmErase:
        yes = questions.confirmErase(seen.mounted);
        break;
    case engines::DiagStartQuestion::ConfirmCapacityCheck:
        yes = questions.confirmCapacityCheck(seen.mounted);
        break;
    case engines::DiagStartQuestion::None:
        break;
    }
    if (m_starting != starting) {
        return; // stopped while the question was open
    }
    if (const auto end = engines::DiagStartAnswered(seen.question, yes)) {
        starting->op->reportEnd(*end);
        endStart(*end);
        return;
    }
    m_startStep.start<engines::DiagStartStatus>(
        [op = starting->op] { return op->clear(); },
        [this](engines::DiagStartStatus status) { cleared(status); });
}

void CCardDiagDialog::cleared(engines::DiagStartStatus status) {
    m_starting->op->reportCleared(status);
    if (status != engines::DiagStartStatus::Probing) {
        endStart(status);
        return;
    }
    waitForProbe();
}

// The start ended before its run, its lines said: its box shows, and the page is idle again.
void CCardDiagDialog::endStart(engines::DiagStartStatus status) {
    const bool quick = m_starting->quick;
    m_stop->setEnabled(false);
    holdControls(false);
    reportRefusal(status, quick);
    m_starting.reset();
    m_checkingCapacity = false;
}

// Stop while the start waits: the step still running is left to end on its own, and what it
// opened closes with it; nothing is written.
void CCardDiagDialog::abandonStart() {
    m_startStep.abandon();
    m_starting.reset();
    m_probeTimer->stop();
    if (m_probePopup) {
        m_probePopup->DestroyWindow();
        m_probePopup.reset();
    }
    m_stop->setEnabled(false);
    holdControls(false);
    m_checkingCapacity = false;
    mainWindow().AddEvent(Latin1(text::kTestingAborted), EVENT_WARNING);
}

void CCardDiagDialog::reportRefusal(engines::DiagStartStatus status, bool quick) {
    if (status == engines::DiagStartStatus::FormatChosen) {
        formatDrive(!quick);
        return;
    }
    const engines::DiagStartRefusal refusal = m_starting->op->refusal(status);
    if (!refusal.box.empty()) {
        mainWindow().FrameworkBox(QString::fromStdString(refusal.box));
    }
}

// The window stays live while the probe runs, but nothing can start a second run, change the
// drive or close the program meanwhile: the controls are held as during a run. The timer looks
// after each wait whether the probe has ended.
void CCardDiagDialog::waitForProbe() {
    MainWindow& main = mainWindow();
    if (!m_starting->op->probeStarted()) {
        finishStart(); // no probe thread: the run covers the geometry's size
        return;
    }
    m_probePopup = std::make_unique<CProgressPopup>(&main, Latin1(text::kProbeTitle));
    m_probePopup->CenterWindow(this);
    m_probePopup->SetText(Latin1(text::kProbeText));
    m_probePopup->HideCancel(1);
    m_probePopup->Show();
    m_probeWaits = 1;
    m_probePopup->SetPos(2);
    m_probeTimer->start(m_timing.probeWait);
}

// One wait is over: the probe has ended, or the waits are used up, or the next wait begins.
void CCardDiagDialog::OnProbeWait() {
    if (!m_starting) {
        return;
    }
    if (m_starting->op->probeFinished() || m_probeWaits >= m_timing.probeWaits) {
        finishStart();
        return;
    }
    ++m_probeWaits;
    m_probePopup->SetPos(2 * m_probeWaits);
}

// The open (for a run that writes, through polkit at times) on the background task. The last
// run's handle goes first: the new one may be exclusive.
void CCardDiagDialog::finishStart() {
    if (!m_starting) {
        return;
    }
    m_probeTimer->stop();
    if (m_probePopup) {
        m_probePopup->DestroyWindow();
        m_probePopup.reset();
    }
    closeDevice();
    const std::shared_ptr<DiagStarting> starting = m_starting;
    m_startStep.start<engines::DiagStartStatus>(
        [op = starting->op] { return op->finish(); },
        [this](engines::DiagStartStatus status) { opened(status); });
}

void CCardDiagDialog::opened(engines::DiagStartStatus status) {
    // Taken out first: the start is over, whatever comes next.
    const std::shared_ptr<DiagStarting> starting = std::move(m_starting);
    const std::shared_ptr<engines::DiagOperation> op = starting->op;
    m_stop->setEnabled(false);
    MainWindow& main = mainWindow();

    op->reportFinished(status);
    if (status != engines::DiagStartStatus::Ready) {
        const engines::DiagStartRefusal refusal = op->refusal(status);
        if (!refusal.box.empty()) {
            main.FrameworkBox(QString::fromStdString(refusal.box));
        }
        holdControls(false);
        m_checkingCapacity = false;
        return;
    }
    // The operation is the page's from here on: the running one, then the last one.
    m_op = op;
    m_evidence->clear(); // the last run's result goes with the new run
    if (m_checkingCapacity) {
        m_surface->clear(); // the last run's map is not this check's
        startCapacityCheck();
        return;
    }

    m_figuresDrive = main.GetSelectedDrive();
    m_endPending = false;
    op->prepareRun();
    m_surface->startRun(op->job());
    if (!m_worker->start(op)) {
        main.AddEvent(QStringLiteral("Unable to start the test thread."), EVENT_ERROR);
        closeDevice();
        holdControls(false);
        return;
    }
    SetRunning(true);
    m_timer->start();
    // A card that stops answering holds the worker in the kernel. Paused, or held by the stop
    // question, the run asks nothing of the card: that is no silence of the card.
    DiagWorker* worker = m_worker.get();
    m_silence.start([op] { return op->progressMark(); },
                    [worker] { return worker->isPaused() || worker->hasEnded(); },
                    [op] { op->stopForSilence(); });
}

} // namespace quilvorn::gui
