#include "gui/pages/diagnose_page.h"

#include "engines/diag/diag_texts.h"
#include "gui/app/help_file.h"
#include "gui/dialog_units.h"
#include "gui/dialogs/option_dialog.h"
#include "gui/main_window.h"
#include "gui/pages/diagnose/bar_static.h"
#include "gui/pages/diagnose/diagnose_run.h"
#include "gui/pages/diagnose/diagnose_start.h"
#include "gui/pages/diagnose/evidence_bar.h"
#include "gui/pages/diagnose/surface_map_view.h"
#include "gui/pages/open_error.h"
#include "gui/resources/pictures.h"
#include "gui/widgets/drive_combo_box.h"
#include "gui/widgets/picture_button.h"
#include "gui/widgets/range_spin_edit.h"
#include "storage/card_identity_text.h"
#include "storage/device_access.h"
#include "storage/disk_usage.h"
#include "storage/units.h"

#include <QBoxLayout>
#include <QComboBox>
#include <QGridLayout>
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

using storage::kMiB;

// A button of the page: its designed size where there is room, never less than its picture
// and caption need.
CPictureButton* sizedButton(CPictureButton* button, const DialogUnits& units, int width,
                            int height) {
    button->setDesignedSize(units.size(width, height));
    button->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);
    return button;
}

// Room of the designed layout that gives way first where the page is small.
QSpacerItem* room(int width, int height) {
    return new QSpacerItem(width, height, QSizePolicy::Preferred, QSizePolicy::Preferred);
}

// "Action: <word>@<sector> sector", as the worker's own actions read.
QString ActionAt(const QString& word, std::uint64_t sector) {
    return QStringLiteral("Action: %1@%2 sector").arg(word).arg(sector);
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
    : PageBase(mainWindow, parent), m_run(std::make_unique<DiagnoseRun>(mainWindow, *this)) {
    buildControls();          // the cycle box shows 1, the pattern list "RANDOM"
    m_bar->setVisible(false); // until the drive information shows it
    m_cycles->setRange(kCycleMin, kCycleMax);
    engines::LoadOptions(m_options);
    m_random.seed(static_cast<std::mt19937::result_type>(std::time(nullptr)));
    SetRunning(false); // idle: clears the busy flag and shows the drive information
    // The user's own pattern file, else the one shipped with the program.
    auto patternFiles = engines::PatternFileCandidates();
    patternFiles.emplace_back(DefaultPatternFilePath().toStdString());
    if (engines::LoadPatterns(m_patterns, patternFiles)) {
        for (std::uint32_t i = 0; i < m_patterns.count; ++i) {
            m_pattern->addItem(QString::fromStdString(m_patterns.itemTexts[i]));
        }
        mainWindow.AddEvent(QString::fromLatin1(engines::diag_text::kPatternsLoaded), EVENT_INFO);
    } else {
        mainWindow.AddEvent(QString::fromLatin1(engines::diag_text::kPatternsLoadFailed),
                            EVENT_ERROR);
    }
    // Last, so that item k of the user's patterns keeps standing for slot k - 1.
    m_pattern->addItem(QStringLiteral("STAMPED"));
    m_optionsButton->SetPicture(kPictureOptions, kKeyMagenta);
    m_start->SetPicture(kPictureStart, kKeyMagenta);
    m_stop->SetPicture(kPictureStop, kKeyMagenta);
    m_pause->SetPicture(kPicturePause, kKeyMagenta);
    m_quickTest->SetPicture(kPictureQTest, kKeyMagenta);
    m_exit->SetPicture(kPictureExit, kKeyMagenta);
    m_help->SetPicture(kPictureHelp, kKeyMagenta);

    // The start's lines come on the window thread, at once; the run's queued, in order.
    DiagSinkBridge& bridge = m_run->bridge();
    connect(&bridge, &DiagSinkBridge::line, this, &CCardDiagDialog::OnLine, Qt::AutoConnection);
    connect(&bridge, &DiagSinkBridge::diagEnd, this, &CCardDiagDialog::OnDiagEnd,
            Qt::QueuedConnection);
    connect(&bridge, &DiagSinkBridge::workerEnded, this, &CCardDiagDialog::OnWorkerEnded,
            Qt::QueuedConnection);
    m_surface->follow(bridge);
    CapacityWorker& capacity = m_run->capacity();
    connect(&capacity, &CapacityWorker::note, this, &CCardDiagDialog::OnCapacityNote,
            Qt::QueuedConnection);
    connect(&capacity, &CapacityWorker::ended, this, &CCardDiagDialog::OnCapacityEnded,
            Qt::QueuedConnection);
}

CCardDiagDialog::~CCardDiagDialog() {
    m_starter->abandon(); // a step or probe still going ends alone; what it opened closes then
    m_run.reset();        // a run still going stops first, then the device closes
    engines::SaveOptions(m_options);
}

// The designed page, 321 x 229 dialog units, as layouts: the settings and the drive
// information on the left with the buttons beside them, the progress below. The bars and the
// drive information take what the page grows by in width; the progress keeps to the bottom.
// Below the designed size the page shrinks to what its controls need.
void CCardDiagDialog::buildControls() {
    const DialogUnits units(font());

    m_start = sizedButton(new CPictureButton(QStringLiteral("Start"), this), units, 59, 17);
    m_quickTest = sizedButton(new CPictureButton(QStringLiteral("Q-Test"), this), units, 59, 17);
    m_capacity =
        sizedButton(new CPictureButton(QStringLiteral("Check capacity"), this), units, 59, 17);
    m_pause = sizedButton(new CPictureButton(QStringLiteral("Pause"), this), units, 59, 17);
    m_stop = sizedButton(new CPictureButton(QStringLiteral("Stop"), this), units, 59, 17);
    m_exit = sizedButton(new CPictureButton(QStringLiteral("Exit"), this), units, 59, 17);
    m_help = sizedButton(new CPictureButton(QStringLiteral("Help"), this), units, 59, 17);

    auto* cycleLabel = new QLabel(QStringLiteral("Test Cycle:"), this);
    m_cycles = new RangeSpinEdit(this);
    m_cycles->setValue(1);
    m_cycles->setMinimumWidth(units.x(64));
    cycleLabel->setBuddy(m_cycles);

    auto* patternLabel = new QLabel(QStringLiteral("Test Pattern:"), this);
    m_pattern = new QComboBox(this);
    m_pattern->addItem(QStringLiteral("RANDOM"));
    m_pattern->setCurrentIndex(0);
    m_pattern->setMaxVisibleItems(11);
    m_pattern->setMinimumWidth(units.x(56));
    patternLabel->setBuddy(m_pattern);
    m_optionsButton =
        sizedButton(new CPictureButton(QStringLiteral("Options..."), this), units, 47, 15);

    m_driveText = new QLabel(this);
    m_bar = new CBarStatic(this);
    m_bar->setMinimumSize(units.size(100, 18)); // designed 215 wide: it takes the room there is
    m_bar->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    m_surface = new SurfaceMapView(this); // below the bar, from a run's start on

    m_currentText = new QLabel(kCurrentProgress, this);
    // As wide as its widest figure, so the Action line beside it does not move as it counts.
    m_currentText->setMinimumWidth(
        m_currentText->fontMetrics().horizontalAdvance(kCurrentProgress + QStringLiteral(" 100%")));
    m_actionText = new QLabel(QStringLiteral("Action:"), this);
    m_actionText->setMinimumWidth(units.x(140));
    m_currentBar = progressBar(this);
    m_currentBar->setMinimumHeight(units.y(18));
    m_totalText = new QLabel(kTotalProgress, this);
    m_totalBar = progressBar(this);
    m_totalBar->setMinimumHeight(units.y(18));

    auto* settings = new QGridLayout;
    settings->setHorizontalSpacing(units.x(4));
    settings->setVerticalSpacing(0);
    settings->addWidget(cycleLabel, 0, 0);
    settings->addWidget(m_cycles, 0, 1, Qt::AlignLeft);
    settings->addItem(room(0, units.y(10)), 1, 0);
    settings->addWidget(patternLabel, 2, 0);
    settings->addWidget(m_pattern, 2, 1);
    settings->addWidget(m_optionsButton, 2, 2);
    settings->setColumnStretch(3, 1);

    // The bar leaves its top 10 pixels to the page, which sets it apart from the text.
    auto* left = new QVBoxLayout;
    left->setSpacing(0);
    left->addItem(room(0, units.y(8)));
    left->addLayout(settings);
    left->addItem(room(0, units.y(20)));
    left->addWidget(m_driveText);
    left->addWidget(m_bar);
    left->addItem(room(0, units.y(4)));
    left->addWidget(m_surface, 8); // the stretch below keeps the room while it is hidden
    left->addStretch(1);

    auto* buttons = new QVBoxLayout;
    buttons->setSpacing(units.y(2));
    for (QWidget* button : std::initializer_list<QWidget*>{m_start, m_quickTest, m_capacity,
                                                           m_pause, m_stop, m_exit}) {
        buttons->addWidget(button);
    }
    buttons->addItem(room(0, units.y(8)));
    buttons->addWidget(m_help);
    buttons->addStretch(1);

    auto* top = new QHBoxLayout;
    top->setSpacing(units.x(17));
    top->addLayout(left, 1);
    top->addLayout(buttons);

    auto* progress = new QGridLayout;
    progress->setHorizontalSpacing(units.x(12));
    progress->setVerticalSpacing(units.y(3));
    progress->addWidget(m_currentText, 0, 0);
    progress->addWidget(m_actionText, 0, 1);
    progress->addWidget(m_currentBar, 1, 0, 1, 2);
    progress->addItem(new QSpacerItem(0, units.y(2)), 2, 0);
    progress->addWidget(m_totalText, 3, 0);
    progress->addWidget(m_totalBar, 4, 0, 1, 2);
    // The Action line takes what the progress figure leaves: a capacity check's line is long.
    progress->setColumnStretch(1, 1);

    // The margins of the design above and below give way first where the window is small;
    // what the page grows by goes between the buttons and the progress.
    auto* page = new QVBoxLayout(this);
    page->setContentsMargins(units.x(8), units.y(2), units.x(20), units.y(2));
    page->setSpacing(0);
    page->addItem(room(0, units.y(7)));
    page->addLayout(top);
    page->addItem(room(0, units.y(8)));
    m_evidence = new EvidenceBar(mainWindow(), this);
    page->addWidget(m_evidence);
    page->addStretch(1);
    page->addLayout(progress);
    page->addItem(room(0, units.y(28)));

    m_timer = new QTimer(this);
    m_timer->setInterval(kTimerPeriodMs);
    m_starter = new DiagnoseStart(mainWindow(), *this);

    connect(m_start, &QPushButton::clicked, this, &CCardDiagDialog::OnStart);
    connect(m_quickTest, &QPushButton::clicked, this, &CCardDiagDialog::OnQuickTest);
    connect(m_capacity, &QPushButton::clicked, this, &CCardDiagDialog::OnCheckCapacity);
    connect(m_pause, &QPushButton::clicked, this, &CCardDiagDialog::OnPause);
    connect(m_stop, &QPushButton::clicked, this, &CCardDiagDialog::OnStop);
    connect(m_exit, &QPushButton::clicked, this, &CCardDiagDialog::OnExit);
    connect(m_help, &QPushButton::clicked, this, &CCardDiagDialog::OnHelp);
    connect(m_optionsButton, &QPushButton::clicked, this, &CCardDiagDialog::OnOptions);
    connect(m_timer, &QTimer::timeout, this, &CCardDiagDialog::OnTimer);
    connect(m_starter, &DiagnoseStart::ended, this, &CCardDiagDialog::startEnded);
    connect(m_starter, &DiagnoseStart::opening, this, &CCardDiagDialog::closeDevice);
    connect(m_starter, &DiagnoseStart::ready, this, &CCardDiagDialog::startReady);
}

void CCardDiagDialog::SetRunning(bool running) {
    m_running = running;
    holdControls(running);
    m_pause->setEnabled(running);
    m_stop->setEnabled(running);
    m_stop->setText(QStringLiteral("Stop"));
    RefreshDriveInfo();
}

// A card that does not answer holds the worker in the kernel, so a stop may take a while: the
// button says it is under way until the run has ended.
void CCardDiagDialog::showStopPending() {
    m_stop->setText(QStringLiteral("Stopping..."));
    m_stop->setEnabled(false);
    m_pause->setEnabled(false);
}

void CCardDiagDialog::holdControls(bool held) {
    for (QWidget* idleOnly : std::initializer_list<QWidget*>{
             m_cycles, m_exit, m_optionsButton, m_pattern, m_start, m_quickTest, m_capacity}) {
        idleOnly->setEnabled(!held);
    }
    mainWindow().SetBusy(held);
}

void CCardDiagDialog::onDriveChanged() {
    // The figures of a run belong to its drive; another drive starts from none.
    if (!m_running && !isStarting() && mainWindow().GetSelectedDrive() != m_figuresDrive) {
        clearProgress();
    }
    RefreshDriveInfo(true);
}

void CCardDiagDialog::RefreshDriveInfo(bool logRefusal) {
    const QString drive = mainWindow().GetSelectedDrive();
    m_driveInfo.start<DriveInfo>(
        [drive = drive.toStdString(), roots = mainWindow().systemRoots(),
         busy = m_run->op() && m_run->op()->device() != nullptr, unformatted = m_lastUnformatted] {
            return QueryDriveInfo(drive, roots, busy, unformatted);
        },
        [this, drive, logRefusal](DriveInfo info) {
            showDriveInfo(drive, info);
            if (logRefusal && m_refusal) {
                mainWindow().AddEvent(OpenErrorLine(drive, *m_refusal), EVENT_ERROR);
            }
        });
}

void CCardDiagDialog::showDriveInfo(const QString& drive, const DriveInfo& info) {
    // Which drive and card the line speaks of, from the system's records of them.
    const QString who =
        info.identity ? QString::fromStdString(storage::CardSummary(*info.identity)) : QString();
    m_driveText->setToolTip(who);
    m_bar->setToolTip(who);
    const auto& usage = info.usage;
    m_refusal = info.refusal;
    if (!usage) {
        m_driveText->setVisible(false);
        m_bar->setVisible(false);
        return;
    }
    if (usage->usedMB + usage->freeMB == 0) {
        // No size: a reader without a card, or a card the system will not let us open.
        m_bar->setVisible(true);
        m_bar->SetText(m_refusal ? QString::fromLatin1(kNoAccessBar)
                                 : QStringLiteral("Empty Drive"));
        m_bar->SetPercent(0);
        m_bar->SetUsageKnown(true);
        m_driveText->setText(m_refusal ? QString::fromLatin1(kNoAccessText)
                                       : QStringLiteral("Empty drive, no disk/card inserted"));
        m_driveText->setVisible(true);
        m_bar->Redraw();
        return;
    }
    m_lastUnformatted = usage->unformatted;
    const storage::DriveEntry* entry = selectedEntry(drive);
    const std::int64_t mediumMB =
        entry != nullptr ? static_cast<std::int64_t>(entry->sizeBytes / kMiB) : 0;
    if (usage->mounted) {
        m_driveText->setText(
            QStringLiteral("Disk Used: %1 MB, Free: %2 MB").arg(usage->usedMB).arg(usage->freeMB));
        const auto used = static_cast<std::uint64_t>(usage->usedMB);
        const auto total = used + static_cast<std::uint64_t>(usage->freeMB);
        m_bar->SetPercent(static_cast<int>(used * 100 / total));
        const std::int64_t shownMB = std::int64_t{usage->usedMB} + usage->freeMB;
        // The file systems' figures leave out their own structures, root's reserve and whatever
        // lies outside them.
        m_bar->SetText(
            shownMB < mediumMB
                ? QStringLiteral("Mounted file systems: %1 of %2 MB").arg(shownMB).arg(mediumMB)
                : QString());
        m_bar->SetUsageKnown(true);
    } else {
        // Without a mounted file system nothing tells how much is free: the size only.
        const bool blank = usage->unformatted == 1;
        m_driveText->setText(
            QStringLiteral("Disk Size: %1 MB, Free: unknown (%2)")
                .arg(mediumMB > 0 ? mediumMB : usage->freeMB)
                .arg(blank ? QStringLiteral("no file system") : QStringLiteral("not mounted")));
        m_bar->SetPercent(0);
        m_bar->SetText(blank ? QStringLiteral("Unformatted/Bad Filesys")
                             : QStringLiteral("Not mounted"));
        m_bar->SetUsageKnown(false);
    }
    m_driveText->setVisible(true);
    m_bar->setVisible(true);
    m_bar->Redraw();
}

const storage::DriveEntry* CCardDiagDialog::selectedEntry(const QString& drive) const {
    for (const auto& entry : mainWindow().driveComboBox()->entries()) {
        if (QString::fromStdString(entry.devicePath) == drive) {
            return &entry;
        }
    }
    return nullptr;
}

void CCardDiagDialog::closeDevice() {
    m_run->closeDevice();
}

void CCardDiagDialog::setCardSilenceLimit(std::chrono::milliseconds limit) {
    m_run->setCardSilenceLimit(limit);
}

const engines::DiagJob& CCardDiagDialog::job() const {
    static const engines::DiagJob none;
    return m_run->op() ? m_run->op()->job() : none;
}

std::uint64_t CCardDiagDialog::badUnitCount() const {
    return m_run->op() && !m_running ? m_run->op()->outcome().badUnits : 0;
}

bool CCardDiagDialog::isStarting() const {
    return m_starter->busy();
}

bool CCardDiagDialog::isHeld() const {
    return m_running && m_run->isPaused();
}

void CCardDiagDialog::OnTimer() {
    if (m_checkingCapacity) {
        showCapacityProgress();
        return;
    }
    if (!m_run->op()) {
        return;
    }
    const engines::DiagRunState& state = m_run->op()->state();
    const int current = state.curProgress.load(std::memory_order_relaxed);
    const int total = state.totalProgress.load(std::memory_order_relaxed);
    const std::uint64_t sector = state.curSector.load(std::memory_order_relaxed);
    m_currentBar->setValue(std::clamp(current, 0, 100));
    m_totalBar->setValue(std::clamp(total, 0, 100));
    m_actionText->setText(isHeld() ? ActionAt(QStringLiteral("Paused"), sector)
                                   : QString::fromStdString(engines::FormatActionText(
                                         state.action.load(std::memory_order_relaxed), sector)));
    m_currentText->setText(QString::fromStdString(engines::FormatCurrentProgress(current)));
    m_totalText->setText(QString::fromStdString(engines::FormatTotalProgress(total)));
}

void CCardDiagDialog::showProgressComplete() {
    m_currentBar->setValue(100);
    m_totalBar->setValue(100);
    m_totalText->setText(QString::fromStdString(engines::FormatTotalProgress(100)));
    m_currentText->setText(QString::fromStdString(engines::FormatCurrentProgress(100)));
    m_actionText->setText(
        QString::fromStdString(engines::FormatActionText(engines::ACTION_IDLE, 0)));
}

void CCardDiagDialog::showProgressStopped() {
    m_timer->stop();
    OnTimer(); // the worker's last figures
    if (const auto& op = m_run->op()) {
        m_actionText->setText(ActionAt(QStringLiteral("Stopped"),
                                       op->state().curSector.load(std::memory_order_relaxed)));
    }
}

void CCardDiagDialog::clearProgress() {
    m_currentBar->setValue(0);
    m_totalBar->setValue(0);
    m_currentText->setText(kCurrentProgress);
    m_totalText->setText(kTotalProgress);
    m_actionText->setText(QStringLiteral("Action:"));
    m_figuresDrive.clear();
    m_surface->clear();
}

void CCardDiagDialog::setPauseCaption(bool paused) {
    m_pause->setText(paused ? QStringLiteral("Resume") : QStringLiteral("Pause"));
    m_pause->SetPicture(paused ? kPictureResume : kPicturePause, kKeyMagenta);
}

void CCardDiagDialog::OnPause() {
    if (!m_run->isPaused()) {
        if (!m_run->pause()) {
            mainWindow().MessageBox(QStringLiteral("Unable to suspend operation thread!"),
                                    QStringLiteral("Error"), PromptIcon::Warning, PromptButtons::Ok,
                                    this);
            return;
        }
        setPauseCaption(true);
        mainWindow().AddEvent(QStringLiteral("Test paused."), EVENT_INFO);
    } else {
        if (!m_run->resume()) {
            mainWindow().MessageBox(QStringLiteral("Unable to resume operation thread!"),
                                    QStringLiteral("Error"), PromptIcon::Warning, PromptButtons::Ok,
                                    this);
            return;
        }
        setPauseCaption(false);
        mainWindow().AddEvent(QStringLiteral("Test resumed."), EVENT_INFO);
    }
    OnTimer(); // the Action says so at once
}

void CCardDiagDialog::OnHelp() {
    mainWindow().ShowHelp();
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
