// The Speed page from Start to the end of its worker: the checks, the question before
// unmounting, the worker's messages, Stop, and the file systems mounted again.

#include "engines/diag/diag_texts.h"
#include "engines/speed/speed_end.h"
#include "engines/speed/speed_start.h"
#include "gui/dialogs/format_dialog.h"
#include "gui/main_window.h"
#include "gui/pages/medium_mounts.h"
#include "gui/pages/open_error.h"
#include "gui/pages/speed/speed_texts.h"
#include "gui/pages/speed/speed_worker.h"
#include "gui/pages/speed_page.h"
#include "gui/resources/pictures.h"
#include "gui/widgets/drive_combo_box.h"
#include "gui/widgets/picture_button.h"
#include "storage/raw_write_rule.h"

#include <QTimer>
#include <utility>

namespace quilvorn::gui {

namespace {

namespace text = speed_text;

QString Latin1(const char* text) {
    return QString::fromLatin1(text);
}

EventKind EventKindOf(engines::SpeedEndLine::Kind kind) {
    switch (kind) {
    case engines::SpeedEndLine::Kind::Info:
        return EVENT_INFO;
    case engines::SpeedEndLine::Kind::Warning:
        return EVENT_WARNING;
    case engines::SpeedEndLine::Kind::Error:
        break;
    }
    return EVENT_ERROR;
}

std::uint64_t ListedSize(const MainWindow& main, const QString& drive) {
    for (const auto& entry : main.driveComboBox()->entries()) {
        if (QString::fromStdString(entry.devicePath) == drive) {
            return entry.sizeBytes;
        }
    }
    return 0;
}

} // namespace

const char* CCardSpeedDlg::stopAskedText() const {
    return text::kStopAsked;
}

void CCardSpeedDlg::OnStart() {
    if (m_running || m_starting || m_mountingAgain.busy()) {
        return;
    }
    MainWindow& main = mainWindow();
    const QString drive = main.GetSelectedDrive();
    if (drive.isEmpty()) {
        main.FrameworkBox(Latin1(text::kNoReader));
        return;
    }
    const auto starting =
        std::make_shared<engines::SpeedStart>(drive.toStdString(), m_forceDirect != 0);
    m_starting = starting;
    m_startStopped = false;
    // Held as during a test until the start is over; Stop abandons it.
    main.SetBusy(true);
    m_start->SetPicture(kPictureStop, kKeyMagenta);
    m_start->setText(Latin1(text::kStop));
    m_startStep.start<engines::SpeedStartLook>(
        [starting] { return starting->look(); },
        [this](engines::SpeedStartLook seen) { looked(seen); });
}

void CCardSpeedDlg::looked(const engines::SpeedStartLook& seen) {
    if (seen.end) {
        endStart(*seen.end);
        return;
    }
    const std::shared_ptr<engines::SpeedStart> starting = m_starting;
    MainWindow& main = mainWindow();
    bool yes = true;
    switch (seen.question) {
    case engines::SpeedStartQuestion::OfferFormat:
        main.AddEvent(Latin1(text::kFileTestNeedsFileSystem), EVENT_WARNING);
        yes = main.MessageBox(Latin1(text::kUnformatted), Latin1(text::kUnformattedCaption),
                              PromptIcon::Warning, PromptButtons::YesNo, this) == PromptAnswer::Yes;
        break;
    case engines::SpeedStartQuestion::ConfirmUnmount: {
        // Raw writes need the file systems unmounted: asked once, here, for the whole test.
        const auto& mounted = starting->mounted();
        const QString intro =
            starting->direct()
                ? Latin1(text::kUnmountDirect)
                : Latin1(text::kUnmountFileMode)
                      .arg(QString::fromStdString(mounted.front().mountPoint.string()));
        const QString question =
            intro + MountedFilesystemLines(mounted) + "\n\n" + Latin1(text::kMountedAgainAfter);
        yes = main.FrameworkBox(question, PromptButtons::YesNo) == PromptAnswer::Yes;
        break;
    }
    case engines::SpeedStartQuestion::None:
        break;
    }
    if (m_starting != starting) {
        return; // stopped while the question was open
    }
    if (const auto end = engines::SpeedStartAnswered(seen.question, yes)) {
        endStart(*end);
        return;
    }
    m_clearing = true;
    m_startStep.start<engines::SpeedStartStatus>(
        [starting] { return starting->clear(); },
        [this](engines::SpeedStartStatus status) { cleared(status); });
}

void CCardSpeedDlg::cleared(engines::SpeedStartStatus status) {
    m_clearing = false;
    const std::shared_ptr<engines::SpeedStart> starting = m_starting;
    m_drive = QString::fromStdString(starting->device());
    LogClearance(mainWindow(), m_drive, starting->clearance(), Latin1(text::kNotStarted),
                 &m_unmounted);
    if (status == engines::SpeedStartStatus::Ready && !m_startStopped) {
        beginRun(*starting);
        return;
    }
    if (m_startStopped) {
        mainWindow().AddEvent(Latin1(text::kStartAbandoned), EVENT_WARNING);
    }
    m_starting.reset();
    mountAgainThenIdle();
}

// The start ended before its run: said as the status says, and the page is idle again.
void CCardSpeedDlg::endStart(engines::SpeedStartStatus status) {
    const std::shared_ptr<engines::SpeedStart> starting = std::move(m_starting);
    becomeIdle();
    MainWindow& main = mainWindow();
    const QString said = QString::fromStdString(starting->endText(status));
    switch (status) {
    case engines::SpeedStartStatus::NotAMedium:
        main.AddEvent(said, EVENT_ERROR);
        main.FrameworkBox(said);
        break;
    case engines::SpeedStartStatus::FormatChosen: {
        const QString drive = QString::fromStdString(starting->device());
        RunFormatDialog(this, drive, ListedSize(main, drive), nullptr);
        break;
    }
    case engines::SpeedStartStatus::Declined:
    case engines::SpeedStartStatus::Ready:
        break;
    default:
        main.FrameworkBox(said);
        break;
    }
}

// Stop while the start waits: a look still running is left to end on its own, and nothing is
// written. An unmount under way is waited for, so that what it took off is mounted again.
void CCardSpeedDlg::stopStart() {
    if (m_startStopped) {
        return;
    }
    m_startStopped = true;
    if (!m_clearing) {
        m_startStep.abandon();
        m_starting.reset();
        becomeIdle();
        mainWindow().AddEvent(Latin1(text::kStartAbandoned), EVENT_WARNING);
        return;
    }
    m_start->setText(Latin1(text::kStopping));
    m_start->setEnabled(false);
}

void CCardSpeedDlg::beginRun(const engines::SpeedStart& starting) {
    MainWindow& main = mainWindow();
    m_mounted = starting.mounted();
    m_capacity = starting.range().positions;
    m_packetResults.fill(0.0);
    m_packetShown.fill(0.0);
    refreshPacketChart();

    starting.fill(m_params);
    m_params.packetResults = &m_packetResults;
    m_packetsDone = 0;
    m_rangeTaken = false;
    m_transfers = 0;
    m_params.transfersDone = &m_transfers;
    const bool direct = starting.direct();
    const QString testFile = QString::fromStdString(starting.testFile().string());
    m_starting.reset();
    if (!m_worker->start(m_params)) {
        main.AddEvent(QStringLiteral("Unable to start the test thread."), EVENT_ERROR);
        mountAgainThenIdle();
        return;
    }
    m_running = true;
    m_stopping = false;
    m_partial = true; // until the test has come to its end
    main.AddEvent(direct ? Latin1(text::kStartedDirect).arg(m_drive)
                         : Latin1(text::kStartedFile).arg(m_drive, testFile),
                  EVENT_INFO);
    m_rangeTimer->start();
    // A card that stops answering holds the worker in the kernel. While the worker waits for
    // the page (as while the page unmounts the medium), the card is asked nothing.
    SpeedWorker* worker = m_worker.get();
    m_silence.start([this] { return m_transfers.load(); },
                    [worker] { return worker->isWaitingForPage() || worker->hasEnded(); },
                    [worker] { worker->requestStop(); });
}

// The worker ends at its next check point; the window does not wait for it. The button comes
// back, and the busy flag goes, once the worker's thread has really ended.
void CCardSpeedDlg::OnStop() {
    if (!m_running) {
        return;
    }
    m_worker->requestStop();
    m_stopping = true;
    m_start->setText(Latin1(text::kStopping));
    m_start->setEnabled(false);
}

void CCardSpeedDlg::OnSpeedMessage(const engines::SpeedMessage& message) {
    if (message.kind == engines::SpeedMessage::Kind::Progress) {
        if (!OnSpeedProgress(message)) {
            return; // handed back once the medium is unmounted
        }
    } else {
        OnSpeedDone(message.wParam);
    }
    m_worker->bridge().handled(message.ticket);
}

bool CCardSpeedDlg::OnSpeedProgress(const engines::SpeedMessage& message) {
    const std::uint32_t status = message.wParam;
    if (status > 1) {
        mainWindow().AddEvent(QStringLiteral("%1:%2").arg(Latin1(text::kProgressError)).arg(status),
                              EVENT_ERROR);
    }
    if (message.lParam != engines::kSpeedProgressPacket) {
        // The message carries what its position measured.
        if (!m_rangeTaken) {
            beginRangeArrays();
        }
        if (message.position < m_rangeRead.size()) {
            m_rangeRead[message.position] = message.readRate;
            m_rangeWrite[message.position] = message.writeRate;
        }
        m_rangeChanged = true;
        return true;
    }
    m_packetShown = m_packetResults;
    refreshPacketChart();
    const std::uint32_t fitting = engines::kPacketSizeCount - m_params.packetSizesSkipped;
    if (m_packetsDone == fitting) {
        mainWindow().AddEvent(Latin1(text::kPacketsSkipped)
                                  .arg(Latin1(engines::kPacketSizes[fitting].reportName))
                                  .arg(m_params.mediumBytes),
                              EVENT_WARNING);
    }
    if (++m_packetsDone != engines::kPacketSizeCount) {
        return true;
    }
    beginRangeArrays(); // the full range test comes next: the last test's are not its
    // File mode: the test file is gone, the full range test comes next and writes the raw
    // medium. A stop may have come meanwhile; then nothing is unmounted. The worker waits for
    // this message while the unmount (perhaps polkit's password dialog) runs off this thread.
    if (m_params.direct != 0 || m_mounted.empty() || engines::g_bStopSpeed.load() != 0) {
        return true;
    }
    m_rangeClearing.start<storage::WriteClearance>(
        [device = m_params.drive] { return storage::ClearForRawWrite(device, true); },
        [this, ticket = message.ticket](const storage::WriteClearance& clearance) {
            if (!LogClearance(mainWindow(), m_drive, clearance, Latin1(text::kRangeNotRun),
                              &m_unmounted)) {
                OnStop();
            }
            if (m_endAfterClearing) {
                m_endAfterClearing = false;
                mountAgainThenIdle();
                return;
            }
            m_worker->bridge().handled(ticket);
        });
    return false;
}

void CCardSpeedDlg::beginRangeArrays() {
    m_rangeRead.assign(m_params.rangeCount, 0.0);
    m_rangeWrite.assign(m_params.rangeCount, 0.0);
    m_rangeTaken = true;
    m_rangeChanged = true;
}

void CCardSpeedDlg::OnSpeedDone(std::uint32_t code) {
    engines::g_bStopSpeed.store(0);
    m_packetShown = m_packetResults;
    refreshPacketChart();
    // The range arrays hold what the messages brought (or still the last test's, when this one
    // ended before its full range test).
    refreshRangeChart();
    MainWindow& main = mainWindow();
    // Stopped by the watch, not by the user: what was not measured is no result.
    const bool silent = m_silence.silent();
    for (const auto& line : engines::SpeedEndLines(code, m_stopping, silent, m_drive.toStdString(),
                                                   m_params.failedAt)) {
        main.AddEvent(QString::fromStdString(line.text), EventKindOf(line.kind));
    }
    m_partial = !engines::SpeedResultsWhole(code, m_stopping, silent);
    m_statistics = engines::ComputeRangeStatistics(m_rangeRead, m_rangeWrite, m_params.rangeCount);
}

void CCardSpeedDlg::OnWorkerEnded() {
    if (!m_worker->joinIfEnded()) {
        return;
    }
    m_silence.end();
    closeStopQuestion();
    m_rangeTimer->stop();
    if (m_rangeChanged) {
        refreshRangeChart();
    }
    if (m_rangeClearing.busy()) {
        // Stopped while the medium was being unmounted: what goes is mounted again after.
        m_endAfterClearing = true;
        return;
    }
    mountAgainThenIdle();
}

// What the test unmounted goes back off this thread (polkit may ask); the page is idle after.
void CCardSpeedDlg::mountAgainThenIdle() {
    if (m_unmounted.empty()) {
        becomeIdle();
        return;
    }
    m_start->setEnabled(false); // no new start before everything is back
    m_mountingAgain.start<std::vector<storage::MountedAgain>>(
        [unmounted = std::exchange(m_unmounted, {})] { return storage::MountAgain(unmounted); },
        [this](const std::vector<storage::MountedAgain>& outcomes) {
            LogMountedAgain(mainWindow(), outcomes);
            becomeIdle();
        });
}

void CCardSpeedDlg::becomeIdle() {
    m_running = false;
    m_stopping = false;
    m_startStopped = false;
    showIdleButton();
    mainWindow().SetBusy(false);
}

void CCardSpeedDlg::mountAgain() {
    if (!m_unmounted.empty()) {
        MountMediumAgain(mainWindow(), m_unmounted);
        m_unmounted.clear();
    }
}

} // namespace quilvorn::gui
