#include "gui/pages/diagnose_page.h"

#include "engines/diag/diag_texts.h"
#include "gui/dialog_units.h"
#include "gui/main_window.h"
#include "gui/pages/diagnose/bar_static.h"
#include "gui/pages/diagnose/diag_worker.h"
#include "gui/pages/diagnose/disk_usage.h"
#include "gui/pages/diagnose/help_file.h"
#include "gui/pages/diagnose/option_dialog.h"
#include "gui/pages/diagnose/range_spin_edit.h"
#include "gui/resources/pictures.h"
#include "gui/widgets/picture_button.h"
#include "gui/widgets/progress_popup.h"

#include <QComboBox>
#include <QLabel>
#include <QProgressBar>
#include <QTimer>
#include <algorithm>
#include <ctime>

namespace quilvorn::gui {

namespace {

constexpr int kTimerPeriodMs = 100;
constexpr int kCycleMin = 1;
constexpr int kCycleMax = 100;

const QString kCurrentProgress = QStringLiteral("Current Progress:");
const QString kTotalProgress = QStringLiteral("Total Progress:");

void place(QWidget* widget, const DialogUnits& units, int x, int y, int width, int height) {
    widget->setGeometry(units.rect(x, y, width, height));
}

// A button as wide as its picture and caption need, at least as wide as its place.
void placeButton(QWidget* button, const DialogUnits& units, int x, int y, int width, int height) {
    QRect rect = units.rect(x, y, width, height);
    rect.setWidth(std::max(rect.width(), button->sizeHint().width()));
    button->setGeometry(rect);
}

QProgressBar* progressBar(QWidget* parent) {
    auto* bar = new QProgressBar(parent);
    bar->setRange(0, 100);
    bar->setValue(0);
    bar->setTextVisible(false);
    return bar;
}

} // namespace

CCardDiagDialog::CCardDiagDialog(MainWindow& mainWindow, QWidget* parent)
    : PageBase(mainWindow, parent), m_worker(std::make_unique<DiagWorker>()) {
    buildControls();          // the cycle box shows 1, the pattern list "RANDOM"
    m_bar->setVisible(false); // until the drive information shows it
    m_cycles->setRange(kCycleMin, kCycleMax);
    engines::LoadOptions(m_options);
    m_random.seed(static_cast<std::mt19937::result_type>(std::time(nullptr)));
    SetRunning(false); // idle: clears the busy flag and shows the drive information
    if (engines::LoadPatterns(m_patterns)) {
        for (std::uint32_t i = 0; i < m_patterns.count; ++i) {
            m_pattern->addItem(QString::fromStdString(m_patterns.itemTexts[i]));
        }
        mainWindow.AddEvent(QString::fromLatin1(engines::diag_text::kPatternsLoaded), EVENT_INFO);
    } else {
        mainWindow.AddEvent(QString::fromLatin1(engines::diag_text::kPatternsLoadFailed),
                            EVENT_ERROR);
    }
    m_optionsButton->SetPicture(kPictureOptions, kKeyMagenta);
    m_start->SetPicture(kPictureStart, kKeyMagenta);
    m_stop->SetPicture(kPictureStop, kKeyMagenta);
    m_pause->SetPicture(kPicturePause, kKeyMagenta);
    m_quickTest->SetPicture(kPictureQTest, kKeyMagenta);
    m_exit->SetPicture(kPictureExit, kKeyMagenta);
    m_help->SetPicture(kPictureHelp, kKeyMagenta);
    // With its picture the Options... button needs more room than its place gives it.
    placeButton(m_optionsButton, DialogUnits(font()), 137, 38, 47, 15);

    DiagSinkBridge& bridge = m_worker->bridge();
    connect(&bridge, &DiagSinkBridge::diagError, this, &CCardDiagDialog::OnDiagError,
            Qt::QueuedConnection);
    connect(&bridge, &DiagSinkBridge::diagFinished, this, &CCardDiagDialog::OnDiagFinished,
            Qt::QueuedConnection);
    connect(&bridge, &DiagSinkBridge::diagAborted, this, &CCardDiagDialog::OnDiagAborted,
            Qt::QueuedConnection);
    connect(&bridge, &DiagSinkBridge::workerEnded, this, &CCardDiagDialog::OnWorkerEnded,
            Qt::QueuedConnection);
}

CCardDiagDialog::~CCardDiagDialog() {
    m_starting.reset(); // a probe still going ends alone, and its notice no longer reaches us
    m_worker.reset();   // a run still going stops first: it uses the job, options and device
    closeDevice();
    engines::SaveOptions(m_options);
}

void CCardDiagDialog::buildControls() {
    const DialogUnits units(font());

    m_start = new CPictureButton(QStringLiteral("Start"), this);
    place(m_start, units, 240, 9, 59, 17);
    m_quickTest = new CPictureButton(QStringLiteral("Q-Test"), this);
    place(m_quickTest, units, 240, 28, 59, 17);
    m_pause = new CPictureButton(QStringLiteral("Pause"), this);
    place(m_pause, units, 240, 45, 59, 17);
    m_stop = new CPictureButton(QStringLiteral("Stop"), this);
    place(m_stop, units, 240, 64, 59, 17);
    m_exit = new CPictureButton(QStringLiteral("Exit"), this);
    place(m_exit, units, 240, 82, 59, 17);
    m_help = new CPictureButton(QStringLiteral("Help"), this);
    place(m_help, units, 240, 107, 59, 17);

    auto* cycleLabel = new QLabel(QStringLiteral("Test Cycle:"), this);
    place(cycleLabel, units, 8, 18, 78, 13);
    m_cycles = new RangeSpinEdit(this);
    m_cycles->setValue(1);
    place(m_cycles, units, 87, 17, 64, 14);
    cycleLabel->setBuddy(m_cycles);

    auto* patternLabel = new QLabel(QStringLiteral("Test Pattern:"), this);
    place(patternLabel, units, 8, 42, 60, 13);
    m_pattern = new QComboBox(this);
    m_pattern->addItem(QStringLiteral("RANDOM"));
    m_pattern->setCurrentIndex(0);
    m_pattern->setMaxVisibleItems(11);
    place(m_pattern, units, 70, 39, 56, 14);
    patternLabel->setBuddy(m_pattern);
    m_optionsButton = new CPictureButton(QStringLiteral("Options..."), this);
    place(m_optionsButton, units, 137, 38, 47, 15);

    m_driveText = new QLabel(this);
    place(m_driveText, units, 8, 79, 140, 12);
    // The bar overlaps the text's lower part with its top 10 pixels, which it leaves unpainted.
    m_bar = new CBarStatic(this);
    place(m_bar, units, 8, 86, 215, 18);

    m_currentText = new QLabel(kCurrentProgress, this);
    place(m_currentText, units, 8, 125, 133, 14);
    m_actionText = new QLabel(QStringLiteral("Action:"), this);
    place(m_actionText, units, 160, 126, 140, 13);
    m_currentBar = progressBar(this);
    place(m_currentBar, units, 8, 143, 293, 18);
    m_totalText = new QLabel(kTotalProgress, this);
    place(m_totalText, units, 8, 166, 138, 14);
    m_totalBar = progressBar(this);
    place(m_totalBar, units, 8, 181, 293, 18);

    m_timer = new QTimer(this);
    m_timer->setInterval(kTimerPeriodMs);
    m_probeTimer = new QTimer(this);

    connect(m_start, &QPushButton::clicked, this, &CCardDiagDialog::OnStart);
    connect(m_quickTest, &QPushButton::clicked, this, &CCardDiagDialog::OnQuickTest);
    connect(m_pause, &QPushButton::clicked, this, &CCardDiagDialog::OnPause);
    connect(m_stop, &QPushButton::clicked, this, &CCardDiagDialog::OnStop);
    connect(m_exit, &QPushButton::clicked, this, &CCardDiagDialog::OnExit);
    connect(m_help, &QPushButton::clicked, this, &CCardDiagDialog::OnHelp);
    connect(m_optionsButton, &QPushButton::clicked, this, &CCardDiagDialog::OnOptions);
    connect(m_timer, &QTimer::timeout, this, &CCardDiagDialog::OnTimer);
    connect(m_probeTimer, &QTimer::timeout, this, &CCardDiagDialog::OnProbeWait);
}

void CCardDiagDialog::SetRunning(bool running) {
    m_running = running;
    holdControls(running);
    m_pause->setEnabled(running);
    m_stop->setEnabled(running);
    RefreshDriveInfo();
}

void CCardDiagDialog::holdControls(bool held) {
    for (QWidget* idleOnly : std::initializer_list<QWidget*>{m_cycles, m_exit, m_optionsButton,
                                                             m_pattern, m_start, m_quickTest}) {
        idleOnly->setEnabled(!held);
    }
    mainWindow().SetBusy(held);
}

void CCardDiagDialog::RefreshDriveInfo() {
    const auto usage = GetDiskUsage(mainWindow().GetSelectedDrive().toStdString(),
                                    m_run.device.has_value(), m_lastUnformatted);
    if (!usage) {
        m_driveText->setVisible(false);
        m_bar->setVisible(false);
        return;
    }
    if (usage->usedMB + usage->freeMB == 0) {
        m_bar->setVisible(true);
        m_bar->SetText(QStringLiteral("Empty Drive"));
        m_bar->SetPercent(0);
        m_driveText->setText(QStringLiteral("Empty drive, no disk/card inserted"));
        m_driveText->setVisible(true);
        m_bar->Redraw();
        return;
    }
    m_lastUnformatted = usage->unformatted;
    m_driveText->setText(
        QStringLiteral("Disk Used: %1 MB, Free: %2 MB").arg(usage->usedMB).arg(usage->freeMB));
    m_driveText->setVisible(true);
    const auto used = static_cast<std::uint64_t>(usage->usedMB);
    const auto total = used + static_cast<std::uint64_t>(usage->freeMB);
    m_bar->SetPercent(static_cast<int>(used * 100 / total));
    if (usage->unformatted == 1) {
        m_bar->SetText(QStringLiteral("Unformatted/Bad Filesys"));
    } else if (!usage->mounted) {
        // A file system is there, but its space cannot be known until it is mounted.
        m_bar->SetText(QStringLiteral("Not mounted"));
    } else {
        m_bar->SetText(QString());
    }
    m_bar->setVisible(true);
    m_bar->Redraw();
}

void CCardDiagDialog::OnTimer() {
    const int current = engines::g_nCurProgress.load(std::memory_order_relaxed);
    const int total = engines::g_nTotalProgress.load(std::memory_order_relaxed);
    m_currentBar->setValue(std::clamp(current, 0, 100));
    m_totalBar->setValue(std::clamp(total, 0, 100));
    m_actionText->setText(QString::fromStdString(
        engines::FormatActionText(engines::g_nAction.load(std::memory_order_relaxed),
                                  engines::g_nCurSector.load(std::memory_order_relaxed))));
    m_currentText->setText(QString::fromStdString(engines::FormatCurrentProgress(current)));
    m_totalText->setText(QString::fromStdString(engines::FormatTotalProgress(total)));
}

void CCardDiagDialog::showProgressComplete() {
    m_currentBar->setValue(100);
    m_totalBar->setValue(100);
    m_totalText->setText(QString::fromStdString(engines::FormatTotalProgress(100)));
    m_currentText->setText(QString::fromStdString(engines::FormatCurrentProgress(100)));
}

void CCardDiagDialog::setPauseCaption(bool paused) {
    m_pause->setText(paused ? QStringLiteral("Resume") : QStringLiteral("Pause"));
    m_pause->SetPicture(paused ? kPictureResume : kPicturePause, kKeyMagenta);
}

void CCardDiagDialog::OnPause() {
    if (!m_worker->isPaused()) {
        if (!m_worker->pause()) {
            mainWindow().MessageBox(QStringLiteral("Unable to suspend operation thread!"),
                                    QStringLiteral("Error"), PromptIcon::Warning, PromptButtons::Ok,
                                    this);
            return;
        }
        setPauseCaption(true);
    } else {
        if (!m_worker->resume()) {
            mainWindow().MessageBox(QStringLiteral("Unable to resume operation thread!"),
                                    QStringLiteral("Error"), PromptIcon::Warning, PromptButtons::Ok,
                                    this);
            return;
        }
        setPauseCaption(false);
    }
}

void CCardDiagDialog::OnStop() {
    if (mainWindow().MessageBox(QString::fromLatin1(engines::diag_text::kStopQuestion),
                                QStringLiteral("Stop operation"), PromptIcon::Question,
                                PromptButtons::YesNo, this) != PromptAnswer::Yes) {
        return;
    }
    if (!m_running || m_worker->hasEnded()) {
        return; // the run ended while the question was open
    }
    // The stop request comes first, so a resumed worker stops after its very next good unit.
    m_worker->requestStop();
    if (m_worker->isPaused()) {
        if (!m_worker->resume()) {
            mainWindow().MessageBox(QStringLiteral("Unable to resume operation thread!"),
                                    QStringLiteral("Error"), PromptIcon::Warning, PromptButtons::Ok,
                                    this);
        }
        setPauseCaption(false);
    }
}

void CCardDiagDialog::OnHelp() {
    OpenHelpFile();
}

void CCardDiagDialog::OnExit() {
    mainWindow().reject(); // the close guard refuses while a job runs
}

void CCardDiagDialog::OnOptions() {
    COptionDialog dialog(this, &m_options);
    if (dialog.exec() == QDialog::Accepted) {
        m_options = dialog.values();
    }
}

} // namespace quilvorn::gui
