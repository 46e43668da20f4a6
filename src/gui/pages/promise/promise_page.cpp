/*
 * Runs one of three card checks from the window: the options become an engines::PromiseRequest, a
 * background task looks at the medium, the user consents, and a worker then does the transfers.
 * Control goes from OnStart() to looked() to the worker, whose queued signals bring samples, notes
 * and the end back to the window thread. m_starting marks a start under way and m_running a run,
 * while m_outcome and m_samples feed the chart, the status line and the report. A start or run
 * that is over comes back to becomeIdle(), which releases the main window's busy state.
 */
#include "gui/pages/promise/promise_page.h"

#include "charts/bitmap_file.h"
#include "charts/sustain_chart.h"
#include "engines/diag/diag_start.h"
#include "engines/diag/diag_texts.h"
#include "engines/fake/undo_journal.h"
#include "engines/report/sustain_report.h"
#include "gui/main_window.h"
#include "gui/pages/medium_mounts.h"
#include "gui/pages/open_error.h"
#include "gui/pages/promise/promise_texts.h"
#include "gui/pages/promise/promise_worker.h"
#include "gui/resources/pictures.h"
#include "gui/widgets/chart_windows.h"
#include "gui/widgets/drive_combo_box.h"
#include "gui/widgets/picture_button.h"
#include "quilvorn_version.h"
#include "storage/card_identity_text.h"
#include "storage/geometry.h"
#include "storage/raw_write_rule.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDateTime>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QSpinBox>
#include <QTimer>

namespace quilvorn::gui {

namespace {

namespace text = promise_text;
namespace diag_text = engines::diag_text;

// The check box is filled in this order and its index looks up the kind here, so index 2 is
// Sustain.
constexpr engines::PromiseKind kKinds[] = {engines::PromiseKind::Class, engines::PromiseKind::Iops,
                                           engines::PromiseKind::Sustain};
// These names are both what the claim box shows and what request() passes on as the label, so a
// change here changes what the engine receives.
constexpr const char* kLabelClasses[] = {"C2", "C4",  "C6",  "C10", "U1", "U3",
                                         "V6", "V10", "V30", "V60", "V90"};
constexpr int kProgressMs = 200;
// The count fits the spin box's int, and request() shifts it by 20 bits to at most 2^50 bytes,
// well within 64 bits.
constexpr int kMostMiB = 1 << 30; // 1 PiB: no card is larger
constexpr int kFewCharacters = 8;
constexpr int kResultLines = 3; // the least the result box shows

QString Latin1(const char* text) {
    return QString::fromLatin1(text);
}

} // namespace

PromisePage::PromisePage(MainWindow& mainWindow, QWidget* parent)
    : RunPage(mainWindow, parent), m_silence(mainWindow, *this),
      m_worker(std::make_unique<PromiseWorker>()) {
    // Queued delivery copies a signal's arguments through Qt's meta-type system, which has to know
    // the sample type.
    qRegisterMetaType<engines::RateSample>();
    buildControls();
    charts::SetupSustainChart(m_chart->chart());
    // buildControls() picks the check before it connects the box, so the matching options have to
    // be shown from here the first time.
    showChoices();
    showIdleButton();
    // The worker emits on its own thread; queued, the slots run on the window thread once it is
    // back in its event loop. That lets looked() start the worker first and set m_running
    // afterwards without missing a sample.
    connect(m_worker.get(), &PromiseWorker::sampled, this, &PromisePage::OnSample,
            Qt::QueuedConnection);
    connect(m_worker.get(), &PromiseWorker::note, this, &PromisePage::OnNote, Qt::QueuedConnection);
    connect(m_worker.get(), &PromiseWorker::ended, this, &PromisePage::OnEnded,
            Qt::QueuedConnection);
}

// Members are destroyed in reverse order of declaration, which would take m_worker before
// m_silence, so both are ended by hand in the order needed.
PromisePage::~PromisePage() {
    m_silence.end();  // it looks at the worker
    m_worker.reset(); // a run still going stops first
}

void PromisePage::buildControls() {
    m_check = new QComboBox(this);
    for (engines::PromiseKind kind : kKinds) {
        m_check->addItem(Latin1(engines::PromiseKindTitle(kind)));
    }
    // Sustain is the check chosen at first.
    m_check->setCurrentIndex(2);
    m_amount = new QSpinBox(this);
    m_amount->setRange(0, kMostMiB);
    m_amount->setSuffix(QStringLiteral(" MiB"));
    // A spin box shows its special text at its minimum, so 0 reads as the whole card here and as
    // no pause in m_idle.
    m_amount->setSpecialValueText(Latin1(text::kWholeCard));
    m_claim = new QComboBox(this);
    m_claim->addItem(Latin1(text::kClaimFromCard));
    for (const char* name : kLabelClasses) {
        m_claim->addItem(Latin1(name));
    }
    m_seconds = new QSpinBox(this);
    m_seconds->setRange(1, 3600);
    m_seconds->setValue(10);
    m_idle = new QSpinBox(this);
    m_idle->setRange(0, 3600);
    m_idle->setSuffix(QStringLiteral(" s"));
    m_idle->setSpecialValueText(Latin1(text::kNoIdlePause));
    m_keep = new QCheckBox(Latin1(text::kKeepData), this);
    m_keep->setToolTip(Latin1(text::kKeepDataTip));
    m_idleLabel = new QLabel(Latin1(text::kIdleLabel), this);
    m_idleLabel->setBuddy(m_idle);
    m_amountLabel = new QLabel(Latin1(text::kAmountLabel), this);
    m_claimLabel = new QLabel(Latin1(text::kClaimLabel), this);
    m_secondsLabel = new QLabel(Latin1(text::kSecondsLabel), this);
    auto* checkLabel = new QLabel(Latin1(text::kCheckLabel), this);
    checkLabel->setBuddy(m_check);
    m_amountLabel->setBuddy(m_amount);
    m_claimLabel->setBuddy(m_claim);
    m_secondsLabel->setBuddy(m_seconds);

    m_chart = new RangeChartWindow(this);
    m_result = new QPlainTextEdit(this);
    m_result->setReadOnly(true);
    m_result->setPlaceholderText(Latin1(text::kNoResult));
    m_result->setMinimumHeight(m_result->fontMetrics().lineSpacing() * kResultLines);
    m_start = new CPictureButton(Latin1(text::kStart), this);
    m_export = new CPictureButton(Latin1(text::kExport), this);
    m_export->SetPicture(kPictureExport, kKeyMagenta);
    m_status = new QLabel(this);
    m_timer = new QTimer(this);
    m_timer->setInterval(kProgressMs);

    // Two rows of options, each field free to shrink to a few characters on a small screen.
    for (QComboBox* box : {m_check, m_claim}) {
        box->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
        box->setMinimumContentsLength(kFewCharacters);
    }
    auto* choices = new QGridLayout;
    choices->addWidget(checkLabel, 0, 0);
    choices->addWidget(m_check, 0, 1);
    // The amount and the seconds share these cells, as the idle pause and the keep box share the
    // row below. This works because showChoices() shows just one of each pair: seconds for Iops
    // and the amount otherwise, the keep box for Class and the pause for Sustain.
    choices->addWidget(m_amountLabel, 0, 2);
    choices->addWidget(m_amount, 0, 3);
    choices->addWidget(m_secondsLabel, 0, 2);
    choices->addWidget(m_seconds, 0, 3);
    choices->addWidget(m_claimLabel, 1, 0);
    choices->addWidget(m_claim, 1, 1);
    choices->addWidget(m_idleLabel, 1, 2);
    choices->addWidget(m_idle, 1, 3);
    choices->addWidget(m_keep, 1, 2, 1, 2);
    choices->setColumnStretch(1, 1);
    choices->setColumnStretch(3, 1);
    auto* buttons = new QHBoxLayout;
    buttons->addWidget(m_start);
    buttons->addWidget(m_status, 1);
    buttons->addWidget(m_export);
    auto* grid = new QGridLayout(this);
    grid->addLayout(choices, 0, 0);
    grid->addWidget(m_chart, 1, 0);
    grid->addWidget(m_result, 2, 0);
    grid->addLayout(buttons, 3, 0);
    // Spare height is split 3 to 2 between the chart and the result.
    grid->setRowStretch(1, 3);
    grid->setRowStretch(2, 2);

    // Connected last, because filling the box already changes its index and showChoices() would
    // then reach widgets that are not yet built.
    connect(m_check, &QComboBox::currentIndexChanged, this, [this] { showChoices(); });
    connect(m_start, &QPushButton::clicked, this, &PromisePage::OnStartStop);
    connect(m_export, &QPushButton::clicked, this, &PromisePage::OnExport);
    connect(m_timer, &QTimer::timeout, this, &PromisePage::showProgress);
}

// Only the options of the chosen check are shown.
void PromisePage::showChoices() {
    // currentIndex() is -1 when nothing is chosen; it then counts as the first check instead of
    // reading before the array.
    const engines::PromiseKind kind = kKinds[std::max(0, m_check->currentIndex())];
    const bool amount = kind != engines::PromiseKind::Iops;
    m_amount->setVisible(amount);
    m_amountLabel->setVisible(amount);
    m_claim->setVisible(kind == engines::PromiseKind::Class);
    m_claimLabel->setVisible(kind == engines::PromiseKind::Class);
    m_keep->setVisible(kind == engines::PromiseKind::Class);
    m_seconds->setVisible(kind == engines::PromiseKind::Iops);
    m_secondsLabel->setVisible(kind == engines::PromiseKind::Iops);
    m_idle->setVisible(kind == engines::PromiseKind::Sustain);
    m_idleLabel->setVisible(kind == engines::PromiseKind::Sustain);
    m_export->setEnabled(kind == engines::PromiseKind::Sustain); // its report is the sustained one
}

// Undoes both other faces of the button: Stop, set by OnStart(), and the disabled one that
// OnStop() leaves until the run has ended.
void PromisePage::showIdleButton() {
    m_start->setText(Latin1(text::kStart));
    m_start->SetPicture(kPictureStart, kKeyMagenta);
    m_start->setEnabled(true);
}

// A snapshot of the controls for one run. Apart from the keep box, the options are copied
// whichever check is chosen, including those that showChoices() has hidden.
engines::PromiseRequest PromisePage::request(const QString& drive) const {
    engines::PromiseRequest request;
    request.kind = kKinds[std::max(0, m_check->currentIndex())];
    request.device = drive.toStdString();
    // Widened before the shift: 2048 MiB is already 2^31 bytes, too many for an int.
    request.bytes = static_cast<std::uint64_t>(m_amount->value()) << 20;
    // Index 0 is the entry that takes the claim from the card, so the labels stay empty for it.
    if (m_claim->currentIndex() > 0) {
        request.labels.push_back(m_claim->currentText().toStdString());
    }
    request.seconds = m_seconds->value();
    request.idlePauseSeconds = m_idle->value();
    request.roots = mainWindow().systemRoots();
    // The box belongs to the class check: ticked there, it must not shorten a sustained pass.
    request.keepData = request.kind == engines::PromiseKind::Class && m_keep->isChecked();
    request.journalDirectory = engines::DefaultJournalDirectory();
    // An amount of 0 would make looked() take the whole card as the chart's span, although a run
    // that keeps the data covers this region only.
    if (request.keepData && request.bytes == 0) {
        request.bytes = engines::kKeptRegionBytes; // what the chart spans
    }
    return request;
}

// A start under way, shared with its step on the background task: the checks every operation
// that writes makes before its question (engines::DiagStart::look), on options of its own.
struct PromiseStarting {
    // Built in place by make_shared and held by pointer: a copy's start would still point at the
    // options and setup of the first object.
    PromiseStarting(engines::DiagStartRequest request,
                    std::shared_ptr<const engines::PromiseCheck> chosen)
        : check(std::move(chosen)), start(std::move(request), options, setup) {}

    std::shared_ptr<const engines::PromiseCheck> check;
    engines::TestOptions options;
    engines::DiagRunSetup setup;
    engines::DiagStart start; // last: it points at options and setup
};

namespace {

// What the start's step found: the look, and the card's size for the chart's span.
struct PromiseLook {
    engines::DiagStartLook seen;
    std::uint64_t cardBytes = 0;
};

} // namespace

const char* PromisePage::stopAskedText() const {
    return text::kStopAsked;
}

// A start that ends before its question: said as the Diagnose page says it, box and log line.
void PromisePage::refuse(engines::DiagStartStatus status, const engines::DiagStart& start) {
    MainWindow& main = mainWindow();
    // The box and the log line are separate texts because several cases word them differently.
    const auto say = [&](const char* box, const char* line, EventKind kind) {
        main.FrameworkBox(Latin1(box));
        main.AddEvent(Latin1(line), kind);
    };
    switch (status) {
    case engines::DiagStartStatus::Busy:
        say(diag_text::kMediumBusy, diag_text::kMediumBusy, EVENT_ERROR);
        break;
    case engines::DiagStartStatus::NoGeometry:
        say(diag_text::kNoTotalSectorsBox, diag_text::kNoTotalSectors, EVENT_ERROR);
        break;
    case engines::DiagStartStatus::EmptyDrive:
        say(diag_text::kNoCardBox, diag_text::kEmptyDrive, EVENT_WARNING);
        break;
    case engines::DiagStartStatus::TooSmall:
        say(diag_text::kTooSmall, diag_text::kTooSmall, EVENT_ERROR);
        break;
    case engines::DiagStartStatus::WriteProtected:
        say(diag_text::kWriteProtected, diag_text::kWriteProtected, EVENT_ERROR);
        break;
    case engines::DiagStartStatus::OpenFailed: // the system refused the card: no format offered
        say(diag_text::kNoDeviceHandleBox, diag_text::kNoDeviceHandle, EVENT_ERROR);
        // A second line gives the system's own reason, which the general text before it lacks.
        main.AddEvent(OpenErrorLine(QString::fromStdString(start.device()), start.openError()),
                      EVENT_ERROR);
        break;
    // Any other end closes the start without a box or a log line.
    default:
        break;
    }
}

// A run that destroys the card's data asks the erase question the Diagnose page asks; the
// small-transfer run, which puts every byte back, says so and asks to continue. Both name what
// will be unmounted and default to Cancel.
bool PromisePage::askConsent(const engines::PromiseCheck& check, const QString& drive,
                             const std::vector<storage::MountedFilesystem>& mounted) {
    MainWindow& main = mainWindow();
    const std::string device = drive.toStdString();
    std::string card = device;
    for (const auto& entry : main.driveComboBox()->entries()) {
        // The list's text is added when the drive is in it, as in "/dev/sdb (text)"; otherwise the
        // bare device path stands in the question.
        if (entry.devicePath == device) {
            card += " (" + entry.text + ")";
        }
    }
    QString question = QString::fromStdString(check.consent(card));
    if (check.destroysData()) {
        question = Latin1(diag_text::kEraseQuestion) + QStringLiteral("\n\n") + question;
    } else {
        question += QLatin1Char(' ') + Latin1(text::kContinue);
    }
    // The notice is empty when nothing is mounted, so it can be added without a test.
    question += UnmountNotice(mounted);
    PromptRequest request = main.FrameworkRequest(question, PromptButtons::OkCancel);
    request.defaultAnswer = PromptAnswer::Cancel;
    return main.prompt().ask(request) == PromptAnswer::Ok;
}

// Checks the selection, freezes the options and hands the medium checks to the background;
// looked() carries on when they are done. Nothing is written before the consent asked there.
void PromisePage::OnStart() {
    if (m_running || m_starting) {
        return;
    }
    MainWindow& main = mainWindow();
    const QString drive = main.GetSelectedDrive();
    if (drive.isEmpty()) {
        main.FrameworkBox(Latin1(diag_text::kNoSelectedDriveBox));
        return;
    }
    engines::DiagStartRequest look;
    look.device = drive.toStdString();
    look.quick = true; // a run that writes
    const auto& entries = main.driveComboBox()->entries();
    const auto entry = std::find_if(entries.begin(), entries.end(),
                                    [&](const auto& e) { return e.devicePath == look.device; });
    // Only a drive that is in the list with size 0 counts as listed empty; one that is not in the
    // list is left for the look to judge.
    look.listedEmpty = entry != entries.end() && entry->sizeBytes == 0;
    // The options are read now, on the window thread, into a check that is const from here on, so
    // later edits to the fields cannot change what the user consents to.
    const auto starting = std::make_shared<PromiseStarting>(
        look, std::make_shared<const engines::PromiseCheck>(request(drive)));
    // Set before the step begins: isStarting() reports it, and looked() reads it without a null
    // test.
    m_starting = starting;
    // Held as during a run until the start is over; Stop abandons it.
    main.SetBusy(true);
    // Locking the check keeps the visible options and the Export button as they are for this run.
    // The other fields can stay open, since their values are already in the request.
    m_check->setEnabled(false);
    m_start->SetPicture(kPictureStop, kKeyMagenta);
    m_start->setText(Latin1(text::kStop));
    m_startStep.start<PromiseLook>(
        [starting] {
            PromiseLook found{starting->start.look()};
            found.cardBytes = storage::QueryAdvertisedBytes(starting->start.device());
            return found;
        },
        [this](const PromiseLook& found) { looked(found.seen, found.cardBytes); });
}

void PromisePage::looked(const engines::DiagStartLook& seen, std::uint64_t cardBytes) {
    // This share keeps the start alive after m_starting is reset, for refuse() to read, and serves
    // to recognise it again after the question.
    const std::shared_ptr<PromiseStarting> starting = m_starting;
    // No format from here: a medium without a geometry is refused.
    const auto end =
        seen.end ? seen.end
                 : engines::DiagStartAnswered(
                       seen.question, seen.question != engines::DiagStartQuestion::OfferFormat);
    if (end) {
        // The page is made idle before refuse() opens its box, so it is not held busy while the
        // user reads it.
        m_starting.reset();
        becomeIdle();
        refuse(*end, starting->start);
        return;
    }
    MainWindow& main = mainWindow();
    const QString drive = QString::fromStdString(starting->start.device());
    const std::shared_ptr<const engines::PromiseCheck> check = starting->check;
    for (const std::string& note : check->notes()) {
        main.AddEvent(QString::fromStdString(note), EVENT_WARNING);
    }
    const bool agreed = askConsent(*check, drive, seen.mounted);
    // Comparing the pointers, not just testing for null, also catches a newer start made after
    // that stop. stopStart() has already made the page idle and logged it, so there is nothing
    // left to undo.
    if (m_starting != starting) {
        return; // stopped while the question was open
    }
    m_starting.reset();
    if (!agreed) {
        becomeIdle();
        main.AddEvent(Latin1(text::kNotStarted), EVENT_WARNING);
        return;
    }
    m_samples.clear();
    // The worker's outcome is copied only at the end. Until then this empty one, with its kind
    // filled in, tells showProgress() and refreshChart() which check is running.
    m_outcome = engines::PromiseOutcome{};
    m_outcome.kind = check->request().kind;
    m_result->clear();
    refreshChart();
    if (!m_worker->start(check)) {
        becomeIdle();
        main.AddEvent(QStringLiteral("Unable to start the test thread."), EVENT_ERROR);
        return;
    }
    m_runningCheck = check;
    // An amount beyond the card is cut to its size: on a 32 GiB card, 1 GiB asked gives 1 GiB, 64
    // GiB gives 32 GiB, and 0 gives 32 GiB too.
    m_passBytes =
        check->request().bytes != 0 ? std::min(check->request().bytes, cardBytes) : cardBytes;
    m_drive = drive;
    m_running = true;
    m_stopping = false;
    main.AddEvent(QString::fromStdString(check->startLine()), EVENT_INFO);
    m_timer->start();
    // A card that stops answering holds the worker in the kernel; the watch stops the run.
    PromiseWorker* worker = m_worker.get();
    // The watch gets a mark that shows progress, a test for times when silence is expected (the
    // run has ended or is idle), and the way to stop. The functions hold a bare pointer, so the
    // watch must end before the worker is destroyed.
    m_silence.start([worker] { return worker->progressMark(); },
                    [worker] { return worker->hasEnded() || worker->progress().idle.load(); },
                    [worker] { worker->requestStop(); });
}

// Stop while the start looks at the card: the look ends on its own, nothing is written.
void PromisePage::stopStart() {
    // The step is abandoned before m_starting is dropped, because looked() would otherwise use a
    // null pointer. A consent question still open finds the changed pointer when it returns.
    m_startStep.abandon();
    m_starting.reset();
    becomeIdle();
    mainWindow().AddEvent(Latin1(text::kNotStarted), EVENT_WARNING);
}

// Shared by a refused, declined or abandoned start, a worker that did not start and a finished
// run. SetBusy(false) here answers the SetBusy(true) in OnStart(), so a path that leaves after
// that call has to come through here.
void PromisePage::becomeIdle() {
    m_running = false;
    m_stopping = false;
    m_check->setEnabled(true);
    showIdleButton();
    mainWindow().SetBusy(false);
}

// The run ends at its next transfer; the window does not wait for it.
void PromisePage::OnStop() {
    if (!m_running) {
        return;
    }
    // This only asks. m_running stays true and the button stays disabled until OnEnded() arrives
    // and makes the page idle.
    m_worker->requestStop();
    m_stopping = true;
    m_start->setText(Latin1(text::kStopping));
    m_start->setEnabled(false);
}

// Called by the timer every 200 ms and once more by OnEnded(). The worker updates these counters
// while they are read, so each is loaded on its own and two of them may be a moment apart.
void PromisePage::showProgress() {
    const engines::PromiseProgress& progress = m_worker->progress();
    const QString phase = Latin1(
        engines::PromisePhaseText(static_cast<engines::PromisePhase>(progress.phase.load())));
    // This check is counted in transfers, not in an amount of bytes to reach.
    if (m_outcome.kind == engines::PromiseKind::Iops) {
        m_status->setText(
            QStringLiteral("%1  %2 transfers").arg(phase).arg(progress.operations.load()));
        return;
    }
    m_status->setText(
        QStringLiteral("%1  %2 of %3")
            .arg(phase, QString::fromStdString(engines::MegabytesText(progress.bytesDone.load())),
                 QString::fromStdString(engines::MegabytesText(progress.bytesToDo.load()))));
}

void PromisePage::refreshChart() {
    // The cache size is known only from a sustained run's report, which OnEnded() brings; until
    // then, and for the other checks, no figure from a finished report is drawn.
    charts::RefreshSustainChart(m_chart->chart(), m_samples, m_passBytes,
                                m_outcome.kind == engines::PromiseKind::Sustain
                                    ? m_outcome.sustainReport.figures.cacheBytes
                                    : std::nullopt);
}

void PromisePage::OnSample(const engines::RateSample& sample) {
    // Outside a run the list holds the finished samples, and a late one must not be added to them.
    if (!m_running) {
        return;
    }
    m_samples.push_back(sample);
    refreshChart();
}

void PromisePage::OnNote(const QString& text, bool error) {
    mainWindow().AddEvent(text, error ? EVENT_ERROR : EVENT_INFO);
}

void PromisePage::OnEnded() {
    // The watch and the stop question go first, so neither can ask an already ended run to stop.
    m_silence.end();
    closeStopQuestion();
    m_timer->stop();
    // Once more after the timer has stopped, or the status could stay up to 200 ms behind the
    // final counters.
    showProgress();
    MainWindow& main = mainWindow();
    m_outcome = m_worker->outcome();
    // The report's own list replaces the samples gathered from signals. An Iops run matches
    // neither case and keeps what OnSample() gathered.
    if (m_outcome.kind == engines::PromiseKind::Sustain) {
        m_samples = m_outcome.sustainReport.samples; // the whole pass, its last sample too
    } else if (m_outcome.kind == engines::PromiseKind::Class) {
        m_samples = m_outcome.classReport.subUnits;
    }
    refreshChart();
    if (!m_outcome.error.empty()) {
        main.AddEvent(QString::fromStdString(m_outcome.error), EVENT_ERROR);
    }
    // Both the user and the silence watch end a run as Stopped; this tells them apart, and a
    // silent card is logged as an error.
    const bool silent = m_silence.silent();
    if (m_outcome.end == engines::PromiseEnd::Stopped) {
        main.AddEvent(QString::fromStdString(engines::DescribePromiseStop(silent)),
                      silent ? EVENT_ERROR : EVENT_INFO);
    }
    QStringList lines;
    for (const std::string& line : m_outcome.lines) {
        lines << QString::fromStdString(line);
        main.AddEvent(lines.back(), EVENT_INFO);
    }
    m_result->setPlainText(lines.join(QLatin1Char('\n')));
    // Last, so that the page still counts as running until the result is in place.
    becomeIdle();
}

void PromisePage::OnExport() {
    SaveFileRequest request;
    request.owner = this;
    request.filters = QStringList{QStringLiteral("Html Files (*.html)")};
    request.defaultSuffix = QStringLiteral("html");
    request.fileName = QStringLiteral("SustainResult.html");
    const QString path = mainWindow().prompt().askSaveFile(request);
    // An empty path means that the dialog was cancelled.
    if (!path.isEmpty()) {
        WriteReport(path);
    }
}

// The chart as the page shows it, at its size on the page, and the result's lines; a run that
// did not come to its end (or none) is said to be partial.
void PromisePage::WriteReport(const QString& path) {
    MainWindow& main = mainWindow();
    engines::SustainReportInput input;
    // After a run, the report names that run's card even if another drive is selected now; before
    // any run it names the selected one.
    const QString drive = m_drive.isEmpty() ? main.GetSelectedDrive() : m_drive;
    input.device = storage::DeviceWithSummary(drive.toStdString(), main.systemRoots());
    input.date =
        QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm")).toStdString();
    // Adjacent string literals are joined, so QUILVORN_VERSION has to be a literal.
    input.program = "Quilvorn " QUILVORN_VERSION;
    input.partial = m_running || m_outcome.end != engines::PromiseEnd::Finished;
    // The lines of another check do not belong in a sustained report. During a run the outcome is
    // still empty, so it gives no lines either.
    if (m_outcome.kind == engines::PromiseKind::Sustain) {
        input.lines = m_outcome.lines;
    }
    // The report writer calls back with an open descriptor for the picture, and the chart is drawn
    // for it at its present size on the page.
    const auto outcome = engines::WriteSustainReport(path.toStdString(), input, [this](int fd) {
        return charts::writeBmp(m_chart->chart().bitmap(m_chart->size()), fd);
    });
    switch (outcome.status) {
    case engines::SpeedReportStatus::NotWritten:
        main.FrameworkBox(QStringLiteral("The report was not saved: %1 has no \".htm\" in its "
                                         "name, from which the name of its picture is made.")
                              .arg(path));
        return;
    case engines::SpeedReportStatus::Failed:
        main.FrameworkBox(QString::fromStdString(outcome.message));
        return;
    case engines::SpeedReportStatus::Saved:
        break;
    }
    // The picture can fail although the report itself was saved; then both the error and the saved
    // line are logged.
    if (!outcome.pictureWritten) {
        main.AddEvent(QStringLiteral("Cannot write the chart picture %1.")
                          .arg(QString::fromStdString(outcome.picture)),
                      EVENT_ERROR);
    }
    main.AddEvent(QString::fromLatin1(engines::kReportSavedLogLine), EVENT_INFO);
}

} // namespace quilvorn::gui
