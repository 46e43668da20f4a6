// The Diagnose page's start sequence (engines/diag/diag_start.h) on the window: the steps that
// may wait (polkit's password dialog behind an unmount or an open, a slow card) run on a
// background task; the window asks the questions between them.

#include "gui/pages/diagnose/diagnose_start.h"

#include "engines/diag/diag_texts.h"
#include "gui/main_window.h"
#include "gui/widgets/progress_popup.h"

#include <QTimer>
#include <optional>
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
    engines::DiagTiming timing;
};

DiagnoseStart::DiagnoseStart(MainWindow& mainWindow, QWidget& parent)
    : QObject(&parent), m_mainWindow(mainWindow), m_parent(parent), m_probeTimer(new QTimer(this)) {
    connect(m_probeTimer, &QTimer::timeout, this, &DiagnoseStart::onProbeWait);
}

DiagnoseStart::~DiagnoseStart() = default; // a step or probe still going ends alone

void DiagnoseStart::begin(const engines::DiagStartRequest& request,
                          const engines::TestOptions& options, engines::DiagOperationSink& sink,
                          const storage::DriveEntry* listed, const QString& drive) {
    if (m_starting) {
        return;
    }
    const auto starting = std::make_shared<DiagStarting>(request, options, sink, listed, drive);
    starting->quick = request.quick;
    starting->timing = request.timing;
    m_starting = starting;
    m_step.start<engines::DiagStartLook>([op = starting->op] { return op->look(); },
                                         [this](engines::DiagStartLook seen) { looked(seen); });
}

void DiagnoseStart::looked(const engines::DiagStartLook& seen) {
    const std::shared_ptr<DiagStarting> starting = m_starting;
    if (seen.end) {
        starting->op->reportEnd(*seen.end);
        end(*seen.end);
        return;
    }
    PageQuestions questions(m_mainWindow, &m_parent, starting->entry, starting->drive);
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
    if (const auto answered = engines::DiagStartAnswered(seen.question, yes)) {
        starting->op->reportEnd(*answered);
        end(*answered);
        return;
    }
    m_step.start<engines::DiagStartStatus>(
        [op = starting->op] { return op->clear(); },
        [this](engines::DiagStartStatus status) { cleared(status); });
}

void DiagnoseStart::cleared(engines::DiagStartStatus status) {
    m_starting->op->reportCleared(status);
    if (status != engines::DiagStartStatus::Probing) {
        end(status);
        return;
    }
    waitForProbe();
}

// The start ended before its run, its lines said.
void DiagnoseStart::end(engines::DiagStartStatus status) {
    const std::shared_ptr<DiagStarting> starting = m_starting;
    emit ended(status, starting->quick, QString::fromStdString(starting->op->refusal(status).box));
    m_starting.reset();
}

void DiagnoseStart::abandon() {
    m_step.abandon();
    m_starting.reset();
    m_probeTimer->stop();
    closePopup();
}

void DiagnoseStart::closePopup() {
    if (m_probePopup) {
        m_probePopup->DestroyWindow();
        m_probePopup.reset();
    }
}

// The window stays live while the probe runs. The timer looks after each wait whether the
// probe has ended.
void DiagnoseStart::waitForProbe() {
    if (!m_starting->op->probeStarted()) {
        finish(); // no probe thread: the run covers the geometry's size
        return;
    }
    m_probePopup = std::make_unique<CProgressPopup>(&m_mainWindow, Latin1(text::kProbeTitle));
    m_probePopup->CenterWindow(&m_parent);
    m_probePopup->SetText(Latin1(text::kProbeText));
    m_probePopup->HideCancel(1);
    m_probePopup->Show();
    m_probeWaits = 1;
    m_probePopup->SetPos(2);
    m_probeTimer->start(m_starting->timing.probeWait);
}

// One wait is over: the probe has ended, or the waits are used up, or the next wait begins.
void DiagnoseStart::onProbeWait() {
    if (!m_starting) {
        return;
    }
    if (m_starting->op->probeFinished() || m_probeWaits >= m_starting->timing.probeWaits) {
        finish();
        return;
    }
    ++m_probeWaits;
    m_probePopup->SetPos(2 * m_probeWaits);
}

// The open (for a run that writes, through polkit at times) on the background task.
void DiagnoseStart::finish() {
    if (!m_starting) {
        return;
    }
    m_probeTimer->stop();
    closePopup();
    emit opening();
    m_step.start<engines::DiagStartStatus>(
        [op = m_starting->op] { return op->finish(); },
        [this](engines::DiagStartStatus status) { opened(status); });
}

void DiagnoseStart::opened(engines::DiagStartStatus status) {
    // Taken out first: the start is over, whatever comes next.
    const std::shared_ptr<DiagStarting> starting = std::move(m_starting);
    starting->op->reportFinished(status);
    if (status != engines::DiagStartStatus::Ready) {
        emit ended(status, starting->quick,
                   QString::fromStdString(starting->op->refusal(status).box));
        return;
    }
    emit ready(starting->op);
}

} // namespace quilvorn::gui
