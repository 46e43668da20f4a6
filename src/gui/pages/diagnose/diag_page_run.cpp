// The Diagnose page from Start or Q-Test to the start of the worker.

#include "engines/diag/diag_texts.h"
#include "gui/main_window.h"
#include "gui/pages/diagnose/diag_worker.h"
#include "gui/pages/diagnose/framework_message.h"
#include "gui/pages/diagnose/range_spin_edit.h"
#include "gui/pages/diagnose/size_probe.h"
#include "gui/pages/diagnose_page.h"
#include "gui/widgets/drive_combo_box.h"
#include "gui/widgets/progress_popup.h"
#include "storage/geometry.h"

#include <QComboBox>
#include <QCoreApplication>
#include <QTimer>
#include <chrono>

namespace quilvorn::gui {

namespace {

namespace text = engines::diag_text;

constexpr int kProbeWaits = 50;
constexpr std::chrono::milliseconds kProbeWait{120};

QString Latin1(const char* text) {
    return QString::fromLatin1(text);
}

// Sets a flag for the length of a scope.
class FlagScope {
public:
    explicit FlagScope(bool& flag) : m_flag(flag) { m_flag = true; }
    ~FlagScope() { m_flag = false; }
    FlagScope(const FlagScope&) = delete;
    FlagScope& operator=(const FlagScope&) = delete;

private:
    bool& m_flag;
};

// The erase question, naming what will be unmounted before the run writes.
QString EraseQuestion(const std::vector<storage::MountedFilesystem>& mounted) {
    QString question = Latin1(text::kEraseQuestion);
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

} // namespace

void CCardDiagDialog::OnStart() {
    runTest(false);
}

void CCardDiagDialog::OnQuickTest() {
    runTest(true);
}

void CCardDiagDialog::runTest(bool quick) {
    if (m_running || m_starting) {
        return;
    }
    FlagScope starting(m_starting);
    MainWindow& main = mainWindow();

    // 1. The dialog's values (the full test only).
    if (!quick) {
        const auto cycles = TakeRangedInteger(*m_cycles, FrameworkMessage);
        if (!cycles) {
            return;
        }
        m_cycleCount = *cycles;
        m_patternIndex = std::max(0, m_pattern->currentIndex());
    }

    // 2.
    const QString drive = main.GetSelectedDrive();
    if (drive.isEmpty()) {
        main.FrameworkBox(Latin1(text::kNoSelectedDriveBox));
        if (!quick) {
            main.AddEvent(Latin1(text::kNoDrivesSelected), EVENT_WARNING);
        }
        return;
    }

    // 3. A run that writes unmounts the medium's file systems first; the question names them.
    const bool writes = quick || m_options.ReadOnly == 0;
    const auto mounted = writes ? storage::MountedFilesystemsOf(drive.toStdString())
                                : std::vector<storage::MountedFilesystem>{};
    if (main.FrameworkBox(EraseQuestion(mounted), PromptButtons::OkCancel) != PromptAnswer::Ok) {
        if (!quick) {
            main.AddEvent(Latin1(text::kTestingAborted), EVENT_WARNING);
        }
        return;
    }

    // 4. A reader that the drive list shows without a medium has no geometry to read: that is
    // the empty drive of step 6, not a medium to format.
    m_job = engines::DiagJob{};
    storage::DiskGeometryInfo geometry;
    const bool geometryRead = storage::GetSelectedDriveGeometry(drive.toStdString(), geometry) ||
                              selectedDriveSize(drive) == 0;

    // 5.
    if (!geometryRead) {
        if (main.MessageBox(Latin1(text::kNoTotalSectorsQuestion), QStringLiteral("Probelm"),
                            PromptIcon::Warning, PromptButtons::YesNo, this) == PromptAnswer::Yes) {
            formatDrive(!quick);
            return;
        }
        main.FrameworkBox(Latin1(text::kNoTotalSectorsBox));
        main.AddEvent(Latin1(text::kNoTotalSectors), EVENT_ERROR);
        return;
    }
    engines::SetJobGeometry(m_job, geometry);

    // 6.
    if (m_job.totalSectors == 0) {
        main.FrameworkBox(Latin1(text::kNoCardBox));
        main.AddEvent(Latin1(text::kEmptyDrive), EVENT_WARNING);
        return;
    }

    if (!unmountMedium(drive, mounted)) {
        return;
    }

    // 7. to 12.
    main.AddEvent(Latin1(text::kProbing), EVENT_INFO);
    probeAddressableSize(drive);

    // 13. Exclusive when the run writes: nothing can mount the medium while it is overwritten.
    QString reason;
    if (!OpenSelectedDevice(drive, writes, &reason)) {
        main.FrameworkBox(Latin1(text::kNoDeviceHandleBox));
        main.AddEvent(Latin1(text::kNoDeviceHandle), EVENT_ERROR);
        main.AddEvent(QStringLiteral("%1: %2.").arg(drive, reason), EVENT_ERROR);
        return;
    }

    // 14. and 15.
    if (quick) {
        engines::SetQuickTestPasses(m_job);
    } else {
        const std::uint8_t fill = engines::ChoosePatternByte(m_patternIndex, m_patterns, m_random);
        engines::SetFullTestPasses(m_job, m_options, fill,
                                   static_cast<std::uint32_t>(m_cycleCount));
    }
    m_job.hDevice = &*m_device;
    m_job.pOptions = &m_options;

    // 16.
    engines::g_bStopTest.store(0);
    m_errorRecords = 0;
    m_pendingEnd.reset();

    // 17.
    main.AddEvent(Latin1(text::kTestStarted), EVENT_INFO);
    if (!m_worker->start(m_job)) {
        main.AddEvent(QStringLiteral("Unable to start the test thread."), EVENT_ERROR);
        CloseDevice();
        return;
    }
    SetRunning(true);
    m_timer->start();
}

bool CCardDiagDialog::unmountMedium(const QString& drive,
                                    const std::vector<storage::MountedFilesystem>& mounted) {
    if (mounted.empty()) {
        return true;
    }
    MainWindow& main = mainWindow();
    const auto unmounted = storage::UnmountAll(drive.toStdString());
    const auto left = storage::MountedFilesystemsOf(drive.toStdString());
    for (const auto& fs : mounted) {
        const bool gone = std::none_of(left.begin(), left.end(), [&](const auto& still) {
            return still.mountPoint == fs.mountPoint;
        });
        if (gone) {
            main.AddEvent(
                QStringLiteral("Unmounted %1.").arg(QString::fromStdString(fs.mountPoint.string())),
                EVENT_INFO);
        }
    }
    if (unmounted) {
        return true;
    }
    const QString where = left.empty() ? drive : QString::fromStdString(left.back().mountPoint);
    main.AddEvent(QStringLiteral("Unable to unmount %1: %2. The test was not started.")
                      .arg(where, QString::fromStdString(unmounted.error().message())),
                  EVENT_ERROR);
    main.FrameworkBox(QStringLiteral("Unable to unmount the file systems of the medium!"));
    return false;
}

void CCardDiagDialog::probeAddressableSize(const QString& drive) {
    MainWindow& main = mainWindow();
    // 8.
    SizeProbe probe(drive.toStdString());
    // 9. and 10. Pending events are handled while the page waits, but not the user's input:
    // nothing can start a second run or change the drive meanwhile.
    {
        CProgressPopup popup(&main, Latin1(text::kProbeTitle));
        popup.CenterWindow(this);
        popup.SetText(Latin1(text::kProbeText));
        popup.HideCancel(1);
        popup.Show();
        for (int k = 1; k <= kProbeWaits && probe.started(); ++k) {
            QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
            popup.SetPos(2 * k);
            if (probe.waitFor(kProbeWait)) {
                break;
            }
        }
        popup.DestroyWindow();
    }
    // 11. A probe that ended during the last wait still counts.
    if (!probe.finished()) {
        main.AddEvent(Latin1(text::kProbeFailed), EVENT_ERROR);
        return;
    }
    // 12. A probe that could not read the medium at all keeps the geometry's size.
    CloseDevice();
    const std::uint64_t size = probe.sizeBytes();
    if (!engines::ApplyAddressableSize(m_job, size)) {
        main.AddEvent(Latin1(text::kProbeFailed), EVENT_ERROR);
        return;
    }
    main.AddEvent(QString::fromStdString(engines::FormatAddressableSize(size)), EVENT_INFO);
}

bool CCardDiagDialog::OpenSelectedDevice(const QString& drive, bool exclusive, QString* reason) {
    CloseDevice();
    auto device =
        storage::RawDevice::open(drive.toStdString(), storage::AccessMode::ReadWrite, exclusive);
    if (!device) {
        if (reason != nullptr) {
            *reason = QString::fromStdString(device.error().message());
        }
        return false;
    }
    m_device.emplace(std::move(*device));
    return true;
}

void CCardDiagDialog::CloseDevice() {
    m_device.reset();
}

std::uint64_t CCardDiagDialog::selectedDriveSize(const QString& drive) const {
    for (const auto& entry : mainWindow().driveComboBox()->entries()) {
        if (QString::fromStdString(entry.devicePath) == drive) {
            return entry.sizeBytes;
        }
    }
    return 1; // not in the list: nothing says the drive is empty
}

} // namespace quilvorn::gui
