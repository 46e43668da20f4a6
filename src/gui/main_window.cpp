#include "gui/main_window.h"

#include "engines/fake/undo_journal.h"
#include "gui/app/help_file.h"
#include "gui/app_profile.h"
#include "gui/bench/bench_window.h"
#include "gui/bench/history_window.h"
#include "gui/busy_flag.h"
#include "gui/dialog_units.h"
#include "gui/dialogs/about_dialog.h"
#include "gui/dialogs/card_details_dialog.h"
#include "gui/help_window.h"
#include "gui/pages/diagnose_page.h"
#include "gui/pages/inspect/dump_file.h"
#include "gui/pages/inspect_page.h"
#include "gui/pages/promise/promise_page.h"
#include "gui/pages/promise/promise_texts.h"
#include "gui/pages/speed_page.h"
#include "gui/prompt/message_box_prompt.h"
#include "gui/resources/pictures.h"
#include "gui/widgets/drive_combo_box.h"
#include "gui/widgets/picture_button.h"
#include "gui/widgets/tab_control.h"

#include <QAction>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QPixmap>
#include <QPushButton>
#include <QScreen>
#include <QSocketNotifier>
#include <QStyle>
#include <QThread>
#include <QTimer>
#include <QVBoxLayout>
#include <cstring>
#include <span>
#include <utility>

namespace quilvorn::gui {

namespace {

const QString kPhysical = QStringLiteral("Physical");
const QString kLogical = QStringLiteral("Logical");

} // namespace

MainWindow::MainWindow(storage::SystemRoots roots, Prompt* prompt, QWidget* parent)
    : QDialog(parent, Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                          Qt::WindowCloseButtonHint),
      m_roots(std::move(roots)) {
    if (prompt == nullptr) {
        m_ownPrompt = std::make_unique<MessageBoxPrompt>();
        prompt = m_ownPrompt.get();
    }
    m_prompt = prompt;

    setWindowTitle(QStringLiteral("Quilvorn"));
    setWindowIcon(QIcon(QPixmap::fromImage(LoadPicture(kProgramIcon))));
    setSizeGripEnabled(false);
    buildLayout();

    AddEvent(QStringLiteral("Quilvorn started."), EVENT_INFO);
    // The pages may log while they are created, so they exist before their tabs.
    m_pages = {new CCardDiagDialog(*this, m_tabs), new SpeedPage(*this, m_tabs),
               new InspectPage(*this, m_tabs), new PromisePage(*this, m_tabs)};
    m_tabs->SetPages({m_pages[0], m_pages[1], m_pages[2], m_pages[3]},
                     {QStringLiteral("Diagnose"), QStringLiteral("Speed"),
                      QStringLiteral("Inspect"), QString::fromLatin1(promise_text::kTabName)});
    m_tabs->ShowCurrentPage();
    m_tabs->setChangeGuard(
        [] { return g_bBusy != 0; },
        [this] {
            MessageBox(QStringLiteral("Operation in progress, please wait till finished."),
                       QStringLiteral("Operation In Progress"), PromptIcon::Warning);
        });

    m_refresh->SetPicture(kPictureRefresh, kKeyMagenta);
    m_drives->FillDriveList(false);
    m_drives->selectEntry(0);
    Refresh();
    startDriveWatch();
    fitToScreen(); // with the pages in place
}

// The watch's socket is read on this thread: it tells of changes at once, and the look at the
// drives that follows reads sysfs only.
void MainWindow::startDriveWatch() {
    auto watch = storage::DriveWatch::start(m_roots);
    if (!watch) {
        AddEvent(QStringLiteral("Drives are not followed (%1); use Refresh after a change.")
                     .arg(QString::fromStdString(watch.error())),
                 EVENT_WARNING);
        return;
    }
    m_watch.emplace(std::move(*watch));
    m_watchNotifier = new QSocketNotifier(m_watch->fd(), QSocketNotifier::Read, this);
    connect(m_watchNotifier, &QSocketNotifier::activated, this, &MainWindow::FollowDrives);
}

MainWindow::~MainWindow() {
    // The pages may use this window until their last moment (the Diagnose page saves its
    // options when it goes), so they go first, while the window is still whole.
    delete m_tabs; // a Qt child: deleting it also takes it out of the window
    m_tabs = nullptr;
    m_pages = {};
    // The bench's cards stop and their windows go before the history they write to.
    delete m_bench;
    delete m_historyWindow;
    m_history.reset();
}

void MainWindow::buildLayout() {
    const DialogUnits units(font());

    m_helpAction = new QAction(QStringLiteral("Quilvorn &Help"), this);
    m_helpAction->setShortcut(QKeySequence::HelpContents);
    connect(m_helpAction, &QAction::triggered, this, &MainWindow::ShowHelp);
    auto* about = new QAction(QStringLiteral("About Quilvorn(&A)..."), this);
    connect(about, &QAction::triggered, this, &MainWindow::ShowAbout);
    // Qt cannot add to the window manager's menu: the About entry lives in a Help menu and in
    // the window's context menu.
    auto* menuBar = new QMenuBar(this);
    QMenu* benchMenu = menuBar->addMenu(QStringLiteral("&Bench"));
    benchMenu->addAction(QStringLiteral("&Bench..."), this, &MainWindow::ShowBench);
    benchMenu->addAction(QStringLiteral("&History..."), this, &MainWindow::ShowHistory);
    QMenu* helpMenu = menuBar->addMenu(QStringLiteral("&Help"));
    helpMenu->addAction(m_helpAction);
    helpMenu->addSeparator();
    helpMenu->addAction(about);
    addAction(m_helpAction);
    addAction(about);
    setContextMenuPolicy(Qt::ActionsContextMenu);

    auto* label = new QLabel(QStringLiteral("Select a card drive:"), this);
    m_drives = new DriveComboBox(m_roots, this);
    m_drives->setMinimumWidth(units.x(77));
    m_drives->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    label->setBuddy(m_drives);
    m_refresh = new CPictureButton(QStringLiteral("Refresh"), this);
    m_refresh->setMinimumSize(units.size(41, 14));
    // Who the chosen card is: read from the system, so it may be looked at during a job too.
    m_details = new QPushButton(QStringLiteral("Card &Details..."), this);
    m_details->setEnabled(false);
    m_mode = new QPushButton(kPhysical, this);
    m_mode->setFixedSize(units.size(31, 12).expandedTo(m_mode->sizeHint()));
    m_mode->setVisible(false); // reachable by program only

    m_tabs = new TabControl(this);
    m_log = new EventLog(this);

    auto* top = new QHBoxLayout;
    top->setSpacing(units.x(3));
    top->addWidget(label);
    top->addWidget(m_drives, 1);
    top->addWidget(m_refresh);
    top->addWidget(m_details);
    top->addWidget(m_mode);

    auto* outer = new QVBoxLayout(this);
    outer->setMenuBar(menuBar);
    outer->setContentsMargins(units.x(3), units.y(5), units.x(3), units.x(3));
    outer->setSpacing(units.y(5));
    outer->addLayout(top);
    // The pages and the log share the window's height as the design has it (the pages with their
    // tabs about four times the log's 60 units), at any size: the hex view and the charts get
    // most of what the window grows by.
    outer->addWidget(m_tabs, 4);
    outer->addWidget(m_log, 1);

    connect(m_log, &EventLog::saveRequested, this, &MainWindow::SaveLog);
    connect(m_refresh, &QPushButton::clicked, this, &MainWindow::Refresh);
    connect(m_mode, &QPushButton::clicked, this, &MainWindow::SwitchMode);
    connect(m_details, &QPushButton::clicked, this, &MainWindow::ShowCardDetails);
    connect(m_drives, &DriveComboBox::driveSelectionChanged, this, &MainWindow::onDriveSelected);
}

// The designed size where the screen has room for it, else as much as the screen leaves beside
// the window's title bar: at a large scale on a small screen the log stays on the screen.
void MainWindow::fitToScreen() {
    const QScreen* shownOn = screen();
    QSize room = shownOn != nullptr ? shownOn->availableGeometry().size() : sizeHint();
    room.rheight() -= style()->pixelMetric(QStyle::PM_TitleBarHeight, nullptr, this);
    resize(sizeHint().boundedTo(room).expandedTo(minimumSizeHint()));
}

void MainWindow::AddEvent(const QString& text, EventKind kind) {
    m_log->AddEvent(text, kind);
}

void MainWindow::SaveLog() {
    SaveFileRequest request;
    request.owner = this;
    request.filters =
        QStringList{QStringLiteral("Text files (*.txt)"), QStringLiteral("All files (*.*)")};
    request.defaultSuffix = QStringLiteral("txt");
    request.fileName = QStringLiteral("quilvorn-log.txt");
    const QString file = m_prompt->askSaveFile(request);
    if (file.isEmpty()) {
        return;
    }
    const QByteArray text = m_log->allText().toUtf8();
    DumpFile out(file.toStdString());
    int error = out.create();
    if (error == 0) {
        error = out.write(std::as_bytes(std::span(text.constData(), std::size_t(text.size()))));
    }
    if (error == 0) {
        error = out.finish();
    }
    if (error != 0) {
        AddEvent(QStringLiteral("Unable to write %1: %2.")
                     .arg(file, QString::fromLocal8Bit(std::strerror(error))),
                 EVENT_ERROR);
        return;
    }
    AddEvent(QStringLiteral("Event log saved to %1.").arg(file), EVENT_INFO);
}

void MainWindow::SetBusy(bool busy) {
    Q_ASSERT(QThread::currentThread() == thread());
    g_bBusy = busy ? 1 : 0;
    m_drives->setEnabled(!busy);
    m_refresh->setEnabled(!busy);
    if (!busy && m_drivesChanged) {
        // After the page that ended its job has finished its own steps.
        QTimer::singleShot(0, this, [this] {
            if (g_bBusy == 0 && m_drivesChanged) {
                applyDriveChanges();
            }
        });
    }
}

QString MainWindow::GetSelectedDrive() const {
    return m_drives->GetSelectedDrive();
}

PageBase* MainWindow::GetPage(int index) const {
    if (index < 0 || index >= TabControl::kPageCount) {
        return nullptr;
    }
    return m_pages[static_cast<std::size_t>(index)];
}

QWidget* MainWindow::GetPageWindow(int index) const {
    return GetPage(index);
}

PromptAnswer MainWindow::MessageBox(const QString& text, const QString& caption, PromptIcon icon,
                                    PromptButtons buttons, QWidget* owner) {
    PromptRequest request;
    request.owner = owner != nullptr ? owner : this;
    request.caption = caption;
    request.text = text;
    request.icon = icon;
    request.buttons = buttons;
    return m_prompt->ask(request);
}

PromptAnswer MainWindow::FrameworkBox(const QString& text, PromptButtons buttons,
                                      std::optional<PromptIcon> icon) {
    return m_prompt->ask(FrameworkRequest(text, buttons, icon));
}

PromptRequest MainWindow::FrameworkRequest(const QString& text, PromptButtons buttons,
                                           std::optional<PromptIcon> icon) {
    PromptRequest request;
    request.owner = this;
    request.caption = ProgramBaseName();
    request.text = text;
    request.icon = icon.value_or(DefaultIconFor(buttons));
    request.buttons = buttons;
    return request;
}

bool MainWindow::pagesReleaseDrive() {
    for (int i = 0; i < TabControl::kPageCount; ++i) {
        if (!GetPage(i)->releaseDrive()) {
            return false;
        }
    }
    return true;
}

void MainWindow::onDriveSelected() {
    if (!pagesReleaseDrive()) {
        // Back to the drive that a page still holds work for.
        m_drives->selectEntry(m_selected ? m_drives->indexOf(*m_selected) : -1);
        return;
    }
    setSelected(m_drives->selectedEntry());
    m_tabs->NotifyDriveChanged();
}

int MainWindow::refillDrives() {
    // The mode button names the mode the next switch goes to.
    const bool physical = m_mode->text() != kPhysical;
    const int count = m_drives->FillDriveList(physical);
    // The drive the user chose stays chosen while it is there, so that the next Start does not
    // go to another card; otherwise the first drive.
    const int kept = m_selected ? m_drives->indexOf(*m_selected) : -1;
    m_drives->selectEntry(kept >= 0 ? kept : 0);
    setSelected(m_drives->selectedEntry());
    return count;
}

void MainWindow::Refresh() {
    if (!pagesReleaseDrive()) {
        return;
    }
    m_drivesChanged = false;
    const int count = refillDrives();
    AddEvent(QStringLiteral("Drives refreshed."), EVENT_INFO);
    AddEvent(QStringLiteral("%1 removable drive(s) found.").arg(count), EVENT_INFO);
    m_tabs->NotifyDriveChanged();
}

void MainWindow::FollowDrives() {
    if (!m_watch) {
        return;
    }
    const auto events = m_watch->takeEvents();
    for (const auto& event : events) {
        const bool arrived = event.kind == storage::DriveEvent::Kind::Arrived;
        const QString what = event.media ? (arrived ? QStringLiteral("Card inserted into %1.")
                                                    : QStringLiteral("Card removed from %1."))
                                         : (arrived ? QStringLiteral("Drive arrived: %1.")
                                                    : QStringLiteral("Drive removed: %1."));
        AddEvent(what.arg(QString::fromStdString(event.drive.text)), EVENT_INFO);
    }
    if (events.empty()) {
        return;
    }
    m_drivesChanged = true;
    // A job keeps its drive and the list until it ends; a card pulled from under a run ends
    // that run through its own failed transfers.
    if (g_bBusy == 0) {
        applyDriveChanges();
    }
}

// The pages hear of a change only when the chosen drive changed (gone, or another card in its
// reader), and are asked first to let it go, as on Refresh.
void MainWindow::applyDriveChanges() {
    const auto sameDrive = [](const storage::DriveEntry& a, const storage::DriveEntry& b) {
        return a.devicePath == b.devicePath && a.transport == b.transport && a.vendor == b.vendor &&
               a.model == b.model && a.sizeBytes == b.sizeBytes;
    };
    bool chosenStays = !m_selected.has_value();
    if (m_selected && m_watch) {
        for (const auto& drive : m_watch->drives()) {
            chosenStays = chosenStays || sameDrive(drive, *m_selected);
        }
    }
    if (!chosenStays && !pagesReleaseDrive()) {
        return; // kept for the next change or Refresh
    }
    m_drivesChanged = false;
    const auto before = m_selected;
    refillDrives();
    if (!before || !m_selected || !sameDrive(*before, *m_selected)) {
        m_tabs->NotifyDriveChanged();
    }
}

void MainWindow::SwitchMode() {
    if (m_mode->text() == kPhysical) {
        m_drives->FillDriveList(true);
        m_mode->setText(kLogical);
    } else {
        m_drives->FillDriveList(false);
        m_mode->setText(kPhysical);
    }
    m_drives->selectEntry(0);
    setSelected(m_drives->selectedEntry());
}

void MainWindow::setSelected(std::optional<storage::DriveEntry> entry) {
    m_selected = std::move(entry);
    m_details->setEnabled(m_selected.has_value());
}

CardDetailsDialog* MainWindow::ShowCardDetails() {
    const QString drive = GetSelectedDrive();
    auto* details =
        new CardDetailsDialog(drive, storage::ReadCardIdentity(drive.toStdString(), m_roots), this);
    details->setAttribute(Qt::WA_DeleteOnClose);
    details->open();
    return details;
}

void MainWindow::ShowAbout() {
    AboutDialog about(this);
    about.exec();
}

void MainWindow::ShowHelp() {
    if (m_help == nullptr) {
        m_help = new HelpWindow(this);
    }
    m_help->showPage(HelpFilePath());
    m_help->show();
    m_help->raise();
    m_help->activateWindow();
}

bool MainWindow::closeAllowed() {
    if (g_bBusy == 1) {
        MessageBox(QStringLiteral("Stop operation before close application!"),
                   QStringLiteral("WARNNING"), PromptIcon::Warning);
        return false;
    }
    return true;
}

void MainWindow::accept() {
    if (closeAllowed()) {
        QDialog::accept();
    }
}

void MainWindow::reject() {
    if (closeAllowed()) {
        QDialog::reject();
    }
}

void MainWindow::keyPressEvent(QKeyEvent* event) {
    // The main window is no question to confirm or dismiss. Enter belongs to the control with
    // the focus (a field takes its value, a focused button presses itself) and goes no further:
    // QDialog would press the first push button it finds. Esc does nothing; the program closes
    // by the close box or the Diagnose page's Exit, both through the guard.
    switch (event->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
    case Qt::Key_Escape:
        event->accept();
        return;
    default:
        QDialog::keyPressEvent(event);
    }
}

BenchWindow* MainWindow::ShowBench() {
    if (!m_history) {
        m_history = std::make_unique<HistoryWorker>();
    }
    if (!m_bench) {
        std::filesystem::path journals = engines::DefaultJournalDirectory();
        std::error_code ec;
        std::filesystem::create_directories(journals, ec);
        m_bench = new BenchWindow(m_roots, *m_prompt, *m_history, journals, this);
    }
    m_bench->show();
    m_bench->raise();
    m_bench->activateWindow();
    return m_bench;
}

HistoryWindow* MainWindow::ShowHistory() {
    if (!m_history) {
        m_history = std::make_unique<HistoryWorker>();
    }
    if (!m_historyWindow) {
        m_historyWindow = new HistoryWindow(*m_prompt, *m_history, this);
    } else {
        m_historyWindow->Search();
    }
    m_historyWindow->show();
    m_historyWindow->raise();
    m_historyWindow->activateWindow();
    return m_historyWindow;
}

} // namespace quilvorn::gui
