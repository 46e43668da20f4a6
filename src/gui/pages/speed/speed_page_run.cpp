// The Speed page from Start to the end of its worker: the checks, the question before
// unmounting, the worker's messages, Stop, and the file systems mounted again.

#include "engines/diag/diag_texts.h"
#include "engines/speed/speed_test_file.h"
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
#include "storage/device_access.h"
#include "storage/geometry.h"
#include "storage/raw_write_rule.h"

#include <QTimer>
#include <cstring>

namespace quilvorn::gui {

namespace {

namespace text = speed_text;

QString Latin1(const char* text) {
    return QString::fromLatin1(text);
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

void CCardSpeedDlg::OnStartStop() {
    if (!m_running) {
        OnStart();
        return;
    }
    if (m_stopping || !askToStop()) {
        return;
    }
    mainWindow().AddEvent(Latin1(text::kStopAsked), EVENT_INFO);
    OnStop();
}

bool CCardSpeedDlg::askToStop() {
    return askToStopOperation() && m_running && !m_stopping;
}

void CCardSpeedDlg::OnStart() {
    if (m_running) {
        return;
    }
    MainWindow& main = mainWindow();
    const QString drive = main.GetSelectedDrive();
    if (drive.isEmpty()) {
        main.FrameworkBox(Latin1(text::kNoReader));
        return;
    }
    // Every byte the medium advertises is measured, the last MiB as much of it as there is.
    const engines::SpeedRange range = engines::SpeedRangeOf(drive.toStdString());
    if (range.bytes == 0) {
        // A card that the system will not let us open is neither missing nor unformatted.
        if (const auto refused = storage::AccessRefusal(drive.toStdString())) {
            main.AddEvent(OpenErrorLine(drive, *refused), EVENT_ERROR);
            main.FrameworkBox(OpenErrorLine(drive, *refused));
            return;
        }
        main.FrameworkBox(Latin1(text::kNoCard));
        return;
    }
    const bool direct = m_forceDirect != 0;
    const std::string device = drive.toStdString();
    // One run per medium: refused before anything is asked.
    if (storage::FindMediumHolders(device).busy) {
        main.FrameworkBox(Latin1(engines::diag_text::kMediumBusy));
        return;
    }
    auto mounted = storage::MountedFilesystemsOf(device);
    if (!direct) {
        // File mode needs a mounted file system for its test file. A medium without any is
        // offered a format; one whose file system is merely not mounted is not erased for it.
        if (mounted.empty() && !storage::HasFilesystem(device)) {
            main.AddEvent(Latin1(text::kFileTestNeedsFileSystem), EVENT_WARNING);
            if (main.MessageBox(Latin1(text::kUnformatted), Latin1(text::kUnformattedCaption),
                                PromptIcon::Warning, PromptButtons::YesNo,
                                this) == PromptAnswer::Yes) {
                RunFormatDialog(this, drive, ListedSize(main, drive), nullptr);
            }
            return;
        }
        const engines::SpeedStartCheck check = engines::CheckSpeedTestStart(device, false);
        if (!check.ok()) {
            main.FrameworkBox(QString::fromStdString(check.message));
            return;
        }
    }
    // Raw writes need the file systems unmounted: asked once, here, for the whole test.
    if (!mounted.empty()) {
        const QString intro =
            direct ? Latin1(text::kUnmountDirect)
                   : Latin1(text::kUnmountFileMode)
                         .arg(QString::fromStdString(mounted.front().mountPoint.string()));
        const QString question =
            intro + MountedFilesystemLines(mounted) + "\n\n" + Latin1(text::kMountedAgainAfter);
        if (main.FrameworkBox(question, PromptButtons::YesNo) != PromptAnswer::Yes) {
            return;
        }
    }
    m_drive = drive;
    m_mounted = mounted;
    m_unmounted.clear();
    if (direct && !m_mounted.empty() && !unmountForRawWrites(Latin1(text::kNotStarted))) {
        mountAgain();
        return;
    }

    m_capacity = range.positions;
    main.SetBusy(true);
    m_packetResults.fill(0.0);
    m_packetShown.fill(0.0);
    refreshPacketChart();

    m_params.drive = device;
    m_params.direct = direct ? 1 : 0;
    m_params.packetResults = &m_packetResults;
    m_params.range = 1;
    engines::SetSpeedRange(m_params, range);
    m_packetsDone = 0;
    m_rangeTaken = false;
    m_transfers = 0;
    m_params.transfersDone = &m_transfers;
    if (!m_worker->start(m_params)) {
        main.AddEvent(QStringLiteral("Unable to start the test thread."), EVENT_ERROR);
        mountAgain();
        main.SetBusy(false);
        return;
    }
    m_running = true;
    m_stopping = false;
    m_partial = true; // until the test has come to its end
    main.AddEvent(direct ? Latin1(text::kStartedDirect).arg(drive)
                         : Latin1(text::kStartedFile)
                               .arg(drive, QString::fromStdString(
                                               engines::SpeedTestFileIn(mounted).string())),
                  EVENT_INFO);
    m_start->SetPicture(kPictureStop, kKeyMagenta);
    m_start->setText(Latin1(text::kStop));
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
        OnSpeedProgress(message);
    } else {
        OnSpeedDone(message.wParam);
    }
    m_worker->bridge().handled(message.ticket);
}

void CCardSpeedDlg::OnSpeedProgress(const engines::SpeedMessage& message) {
    const std::uint32_t status = message.wParam;
    if (message.lParam == engines::kSpeedProgressPacket) {
        m_packetShown = m_packetResults;
        refreshPacketChart();
        const std::uint32_t fitting = engines::kPacketSizeCount - m_params.packetSizesSkipped;
        if (m_packetsDone == fitting) {
            mainWindow().AddEvent(Latin1(text::kPacketsSkipped)
                                      .arg(Latin1(engines::kPacketSizes[fitting].reportName))
                                      .arg(m_params.mediumBytes),
                                  EVENT_WARNING);
        }
        // File mode: the test file is gone, the full range test comes next and writes the raw
        // medium. A stop may have come meanwhile; then nothing is unmounted.
        if (++m_packetsDone == engines::kPacketSizeCount && m_params.direct == 0 &&
            !m_mounted.empty() && engines::g_bStopSpeed.load() == 0 &&
            !unmountForRawWrites(Latin1(text::kRangeNotRun))) {
            OnStop();
        }
        if (m_packetsDone == engines::kPacketSizeCount) {
            beginRangeArrays(); // the full range test comes next: the last test's are not its
        }
    } else {
        // The message carries what its position measured.
        if (!m_rangeTaken) {
            beginRangeArrays();
        }
        if (message.position < m_rangeRead.size()) {
            m_rangeRead[message.position] = message.readRate;
            m_rangeWrite[message.position] = message.writeRate;
        }
        m_rangeChanged = true;
    }
    if (status > 1) {
        mainWindow().AddEvent(QStringLiteral("%1:%2").arg(Latin1(text::kProgressError)).arg(status),
                              EVENT_ERROR);
    }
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
    // Any code but 0 is an error: an open refused with EPERM (1) finished nothing either.
    if (code != 0) {
        main.AddEvent(QStringLiteral("%1 (%2: %3).")
                          .arg(Latin1(text::kTestError).arg(code), m_drive,
                               QString::fromLocal8Bit(engines::DescribeSpeedDoneCode(code))),
                      EVENT_ERROR);
        if (const auto place = engines::DescribeSpeedFailurePlace(m_params.failedAt);
            !place.empty()) {
            main.AddEvent(QStringLiteral("Failed %1.").arg(QString::fromStdString(place)),
                          EVENT_ERROR);
        }
    }
    if (m_silence.silent()) {
        // Stopped by the watch, not by the user: what was not measured is no result.
        main.AddEvent(Latin1(engines::kSpeedCardSilentEnd), EVENT_ERROR);
    } else if (code == 0 && m_stopping) {
        main.AddEvent(Latin1(text::kStoppedPartial), EVENT_WARNING);
    } else if (code == 0) {
        main.AddEvent(Latin1(text::kFinished), EVENT_INFO);
    }
    m_partial = code != 0 || m_stopping || m_silence.silent();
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
    mountAgain();
    m_running = false;
    m_stopping = false;
    showIdleButton();
    mainWindow().SetBusy(false);
}

bool CCardSpeedDlg::unmountForRawWrites(const QString& consequence) {
    return UnmountMedium(mainWindow(), m_drive, consequence, &m_unmounted);
}

void CCardSpeedDlg::mountAgain() {
    if (!m_unmounted.empty()) {
        MountMediumAgain(mainWindow(), m_unmounted);
        m_unmounted.clear();
    }
}

} // namespace quilvorn::gui
