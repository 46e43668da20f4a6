#pragma once

#include "engines/diag/diag_job.h"
#include "engines/diag/diag_operation.h"
#include "engines/diag/diag_start.h"
#include "engines/options/test_options.h"
#include "engines/options/test_patterns.h"
#include "gui/background_task.h"
#include "gui/pages/drive_info.h"
#include "gui/pages/page_base.h"
#include "storage/drive_list.h"
#include "storage/partition_table.h"

#include <QString>
#include <chrono>
#include <memory>
#include <optional>
#include <random>
#include <vector>

class QComboBox;
class QLabel;
class QProgressBar;
class QTimer;

namespace quilvorn::gui {

class CBarStatic;
class CPictureButton;
class DiagnoseStart;
class DiagnoseRun;
class EvidenceBar;
class RangeSpinEdit;
class SurfaceMapView;

// The Diagnose page: the destructive surface test of the selected medium, as a full test
// (Start: the chosen pattern byte, cycles and options) or the fixed quick test (Q-Test: 0xFF,
// then 0x00), and the fast capacity check. The page holds the controls and the display: the
// settings, the drive information, the figures every 100 ms, the operation's lines in the log,
// the stop question and the closing boxes. The start (DiagnoseStart: the questions, the unmount,
// the size probe, the open) and the run (DiagnoseRun: the operation's thread and the watch on a
// silent card) are classes of their own that tell the page through their signals.
// Its controls are laid out to stretch with the window from their designed size.
class CCardDiagDialog : public PageBase {
    Q_OBJECT
public:
    // Loads the options and the patterns (logging the pattern line) and shows the page idle.
    explicit CCardDiagDialog(MainWindow& mainWindow, QWidget* parent = nullptr);
    // Stops a run that is still going, then saves the options.
    ~CCardDiagDialog() override;

    CCardDiagDialog(const CCardDiagDialog&) = delete;
    CCardDiagDialog& operator=(const CCardDiagDialog&) = delete;

    // The buttons' handlers.
    void OnStart();
    void OnQuickTest();
    // The fast capacity check of the selected card, through the same start as the tests.
    void OnCheckCapacity();
    void OnPause();
    void OnStop();
    void OnHelp();
    void OnExit();
    void OnOptions();

    // Updates the drive text and the usage bar for the selected drive once the system has
    // answered (off the window thread; until then they show what they showed). logRefusal also
    // logs why the drive may not be opened, when that is so.
    void RefreshDriveInfo(bool logRefusal = false);
    // Whether the real-size partition table is being written.
    [[nodiscard]] bool isPartitioning() const { return m_partitionStep.busy(); }
    // Whether drive information asked for has not arrived yet.
    [[nodiscard]] bool driveInfoPending() const { return m_driveInfo.busy(); }

    // Running from the start of the worker until the page has handled its end.
    [[nodiscard]] bool isRunning() const { return m_running; }
    // Whether the run is held: paused, or held while the stop question is open.
    [[nodiscard]] bool isHeld() const;
    // Distinct bad units (sectors, or blocks in a quick test) the last run found, once it ended.
    [[nodiscard]] std::uint64_t badUnitCount() const;
    // Starting from Start or Q-Test until the worker runs or the start has given up; the
    // page waits for the size probe meanwhile.
    [[nodiscard]] bool isStarting() const;
    [[nodiscard]] const engines::TestOptions& options() const { return m_options; }
    [[nodiscard]] const engines::PatternList& patterns() const { return m_patterns; }
    // The job of the running (or last) run.
    [[nodiscard]] const engines::DiagJob& job() const;

    // The size probe's pace and waits, and the pause after each cycle, of the runs to come.
    void setTiming(const engines::DiagTiming& timing) { m_timing = timing; }
    // How long a run's card may stay silent before the run is ended as one that stopped
    // answering (30 s), for the runs to come.
    void setCardSilenceLimit(std::chrono::milliseconds limit);

    [[nodiscard]] CPictureButton* startButton() const { return m_start; }
    [[nodiscard]] CPictureButton* quickTestButton() const { return m_quickTest; }
    [[nodiscard]] CPictureButton* capacityButton() const { return m_capacity; }
    // Running or starting the capacity check rather than a test.
    [[nodiscard]] bool isCheckingCapacity() const { return m_checkingCapacity; }
    [[nodiscard]] CPictureButton* pauseButton() const { return m_pause; }
    [[nodiscard]] CPictureButton* stopButton() const { return m_stop; }
    [[nodiscard]] CPictureButton* exitButton() const { return m_exit; }
    [[nodiscard]] CPictureButton* helpButton() const { return m_help; }
    [[nodiscard]] CPictureButton* optionsButton() const { return m_optionsButton; }
    [[nodiscard]] RangeSpinEdit* cycleEdit() const { return m_cycles; }
    [[nodiscard]] QComboBox* patternCombo() const { return m_pattern; }
    [[nodiscard]] QLabel* driveText() const { return m_driveText; }
    [[nodiscard]] CBarStatic* usageBar() const { return m_bar; }
    // The map of the card's surface: live while a run goes on, the last run's after it.
    [[nodiscard]] SurfaceMapView* surfaceMap() const { return m_surface; }
    [[nodiscard]] QLabel* currentProgressText() const { return m_currentText; }
    [[nodiscard]] QLabel* actionText() const { return m_actionText; }
    [[nodiscard]] QProgressBar* currentProgressBar() const { return m_currentBar; }
    [[nodiscard]] QLabel* totalProgressText() const { return m_totalText; }
    [[nodiscard]] QProgressBar* totalProgressBar() const { return m_totalBar; }
    // Export, Copy and Bad blocks for the last run's result.
    [[nodiscard]] EvidenceBar* evidenceBar() const { return m_evidence; }

protected:
    void onDriveChanged() override;

private:
    void buildControls();
    void SetRunning(bool running);
    // After a confirmed stop: "Stopping..." until the run has ended.
    void showStopPending();
    // Disables what only an idle page offers, and makes the main window busy.
    void holdControls(bool held);

    // The start (DiagnoseStart) from the page's settings, its end and the run's start.
    void runTest(bool quick, bool capacity = false);
    void startEnded(engines::DiagStartStatus status, bool quick, const QString& box);
    void abandonStart();
    void startReady(const std::shared_ptr<engines::DiagOperation>& op);
    void closeDevice();

    // The capacity check's run, its notes and its end (diag_page_capacity.cpp).
    void startCapacityCheck(const std::shared_ptr<engines::DiagOperation>& op);
    void OnCapacityNote(const QString& text, bool warning);
    void OnCapacityEnded();
    void showCapacityProgress();
    void stopCapacityCheck();

    // The format step: with its log lines (after a test, and Start's "format now"), or without
    // them (Q-Test's "format now").
    void FormatSelectedDrive();
    // node: a partition to format instead of the selected drive, of nodeBytes.
    void formatDrive(bool logged, const QString& node = {}, std::uint64_t nodeBytes = 0);
    // After a fake verdict: one partition of the real capacity, then the format step.
    void formatToRealCapacity(const std::string& device, std::uint64_t realBytes);
    void partitioned(const std::string& device,
                     const storage::Result<storage::SinglePartition>& partition);

    // The operation's lines, and the worker's end (queued from its thread).
    void OnLine(const QString& text, quilvorn::engines::DiagLineKind kind);
    void OnDiagEnd(quilvorn::engines::DiagEnd end);
    void OnWorkerEnded();
    void completeRun();
    void OnTimer();
    void showProgressComplete();
    // The figures where the run stopped, with the Action saying it stopped.
    void showProgressStopped();
    void clearProgress();
    void setPauseCaption(bool paused);
    // The ended run's result for the evidence bar.
    void offerEvidence();
    void offerCapacityEvidence();
    [[nodiscard]] const storage::DriveEntry* selectedEntry(const QString& drive) const;
    void showDriveInfo(const QString& drive, const DriveInfo& info);

    // Controls.
    CPictureButton* m_start = nullptr;
    CPictureButton* m_quickTest = nullptr;
    CPictureButton* m_capacity = nullptr;
    CPictureButton* m_pause = nullptr;
    CPictureButton* m_stop = nullptr;
    CPictureButton* m_exit = nullptr;
    CPictureButton* m_help = nullptr;
    CPictureButton* m_optionsButton = nullptr;
    RangeSpinEdit* m_cycles = nullptr;
    QComboBox* m_pattern = nullptr;
    QLabel* m_driveText = nullptr;
    CBarStatic* m_bar = nullptr;
    SurfaceMapView* m_surface = nullptr;
    QLabel* m_currentText = nullptr;
    QLabel* m_actionText = nullptr;
    QProgressBar* m_currentBar = nullptr;
    QLabel* m_totalText = nullptr;
    QProgressBar* m_totalBar = nullptr;
    EvidenceBar* m_evidence = nullptr;
    QTimer* m_timer = nullptr;
    DiagnoseStart* m_starter = nullptr; // the start under way, if any

    // Page state.
    int m_patternIndex = 0;
    int m_cycleCount = 1;
    engines::TestOptions m_options;
    engines::PatternList m_patterns;
    std::mt19937 m_random;
    engines::DiagTiming m_timing;
    int m_lastUnformatted = 0; // the usage bar's last probe, shown while a run holds the medium
    // Why the selected drive may not be opened, as the drive information last found it.
    std::optional<storage::IoError> m_refusal;
    QString m_figuresDrive; // the drive whose run the progress figures show
    bool m_running = false;
    bool m_checkingCapacity = false;
    int m_reportDepth = 0;                 // handlers with a box open: the run's end waits for them
    bool m_endPending = false;             // the worker has ended; its end waits for an open box
    BackgroundTask m_driveInfo{*this};     // the drive information on its way
    BackgroundTask m_partitionStep{*this}; // the real-size partition table being written
    std::unique_ptr<DiagnoseRun> m_run;    // last: a run still going ends before the rest goes
};

} // namespace quilvorn::gui
