#pragma once

#include "engines/speed/packet_sizes.h"
#include "engines/speed/posting_speed_sink.h"
#include "engines/speed/range_statistics.h"
#include "engines/speed/speed_engine.h"
#include "engines/speed/speed_start.h"
#include "gui/background_task.h"
#include "gui/pages/card_silence_watch.h"
#include "gui/pages/run_page.h"
#include "storage/mounts.h"

#include <QString>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

class QCheckBox;
class QLabel;
class QLineEdit;
class QTimer;

namespace quilvorn::gui {

class CPictureButton;
class CategoryChartWindow;
class RangeChartWindow;
class SpeedWorker;

// The Speed page: the read and write rates of the selected medium by packet size (the packet
// chart, on top) and over every MiB of it (the range chart, below), measured by the speed
// engine on a worker thread. Start checks the drive, the medium and, in file mode, its file
// system, asks before unmounting what the raw writes need unmounted and mounts it again after
// the test, every step that may wait off the window thread; Stop ends the test at the worker's next
// check point without making the window wait. The charts follow the test, the range chart on a
// timer rather than once per MiB. Export saves the results as an HTML report with both charts
// beside it, at any time.
class CCardSpeedDlg : public RunPage {
    Q_OBJECT
public:
    explicit CCardSpeedDlg(MainWindow& mainWindow, QWidget* parent = nullptr);
    // A test still going is stopped and waited for (closing is refused while one runs).
    ~CCardSpeedDlg() override;

    CCardSpeedDlg(const CCardSpeedDlg&) = delete;
    CCardSpeedDlg& operator=(const CCardSpeedDlg&) = delete;

    void OnStart() override;
    void OnStop() override;
    // The "Force Direct Access" box was clicked.
    void OnForceDirect(bool checked);
    void OnExport();
    // Writes the report at path (the save dialog's answer); boxes and log lines as Export.
    void WriteReport(const QString& path);
    // How long the card may stay silent in a test before the test is ended as one whose card
    // stopped answering (30 s), for the tests to come.
    void setCardSilenceLimit(std::chrono::milliseconds limit) { m_silence.setLimit(limit); }

    // From the start of the worker until its thread has ended and what the test unmounted is
    // mounted again: the busy flag stays on as long.
    [[nodiscard]] bool isRunning() const override { return m_running; }
    // Its checks, its question, its unmount, off the window thread.
    [[nodiscard]] bool isStarting() const override { return m_starting != nullptr; }
    [[nodiscard]] bool isStopping() const override { return m_stopping; }
    [[nodiscard]] std::int64_t capacityMiB() const { return m_capacity; }
    // Whether the selected medium's size asked for has not arrived yet.
    [[nodiscard]] bool capacityPending() const { return m_capacityQuery.busy(); }
    [[nodiscard]] const engines::SpeedTestParams& params() const { return m_params; }
    // The results as the charts and the report show them.
    [[nodiscard]] const engines::PacketResults& shownPacketResults() const { return m_packetShown; }
    [[nodiscard]] const engines::RangeStatistics& statistics() const { return m_statistics; }

    [[nodiscard]] CPictureButton* startButton() const { return m_start; }
    [[nodiscard]] CPictureButton* exportButton() const { return m_export; }
    [[nodiscard]] QCheckBox* forceDirectBox() const { return m_forceDirectBox; }
    [[nodiscard]] QLineEdit* titleEdit() const { return m_title; }
    [[nodiscard]] CategoryChartWindow* packetChart() const { return m_packetChart; }
    [[nodiscard]] RangeChartWindow* rangeChart() const { return m_rangeChart; }

    // Smaller than the template down to lower charts, and to Export beside the title field.
    [[nodiscard]] QSize minimumSizeHint() const override;

protected:
    void onDriveChanged() override;
    void resizeEvent(QResizeEvent* event) override;

private:
    // The MiB positions of the medium at drive, the last one perhaps partial; 0 when it has
    // none.
    static std::int64_t capacityOf(const QString& drive);
    void buildControls();
    void placeControls();
    void showIdleButton();

    // A start: its look at the medium and its unmount on m_startStep, the question between
    // them, then the worker's start. Stop abandons a look under way and ends the start after an
    // unmount under way (mounting again what went): the start never goes on to write.
    void looked(const engines::SpeedStartLook& seen);
    void cleared(engines::SpeedStartStatus status);
    void endStart(engines::SpeedStartStatus status);
    void stopStart() override;
    [[nodiscard]] const char* stopAskedText() const override;
    void beginRun(const engines::SpeedStart& starting);

    // The worker's messages, handled while it waits; then handed back. A progress message
    // that is handed back later (after the unmount before the full range test) says false.
    void OnSpeedMessage(const quilvorn::engines::SpeedMessage& message);
    bool OnSpeedProgress(const quilvorn::engines::SpeedMessage& message);
    void OnSpeedDone(std::uint32_t code);
    void OnWorkerEnded();
    // After the worker (or a start that unmounted and then ended): what was unmounted is
    // mounted again, off this thread, then the page is idle.
    void mountAgainThenIdle();
    void becomeIdle();

    void refreshPacketChart();
    // The range chart from the page's copy of the range arrays, when it has changed.
    void refreshRangeChart();
    // This test's range arrays, all 0 until its positions come in.
    void beginRangeArrays();

    // At program end: what the test unmounted, mounted again here.
    void mountAgain();

    // Controls.
    CPictureButton* m_start = nullptr;
    CPictureButton* m_export = nullptr;
    QCheckBox* m_forceDirectBox = nullptr;
    QLabel* m_titleLabel = nullptr;
    QLineEdit* m_title = nullptr;
    CategoryChartWindow* m_packetChart = nullptr;
    RangeChartWindow* m_rangeChart = nullptr;
    QTimer* m_rangeTimer = nullptr;

    // Page state.
    engines::SpeedTestParams m_params;
    engines::PacketResults m_packetResults{}; // filled by the worker between its messages
    engines::PacketResults m_packetShown{};   // copied from them in the message handlers
    engines::RangeStatistics m_statistics;
    std::uint8_t m_forceDirect = 0;
    std::int64_t m_capacity = 0; // the selected medium's MiB positions
    // The range arrays as shown, filled from the worker's messages: the timer, the chart and
    // Export never read what the worker is writing.
    std::vector<double> m_rangeRead;
    std::vector<double> m_rangeWrite;
    bool m_rangeChanged = false;
    bool m_rangeTaken = false; // this test's arrays have begun
    std::uint32_t m_packetsDone = 0;
    QString m_drive;                                     // the medium of the test
    std::vector<storage::MountedFilesystem> m_mounted;   // at Start, to unmount before the range
    std::vector<storage::MountedFilesystem> m_unmounted; // by the test, to mount again after it
    bool m_running = false;
    bool m_stopping = false;
    // The results shown are not those of a whole test: one runs, or the last one was stopped
    // or failed. The report says so.
    bool m_partial = false;
    std::atomic<std::uint64_t> m_transfers{0}; // the worker's completed transfers, for m_silence
    BackgroundTask m_capacityQuery{*this};     // the selected medium's size on its way
    std::shared_ptr<engines::SpeedStart> m_starting; // the start under way
    bool m_clearing = false;                         // its unmount runs
    bool m_startStopped = false;                     // Stop came during its unmount
    BackgroundTask m_startStep{*this};               // the start's step that may wait
    BackgroundTask m_rangeClearing{*this};           // the unmount before the file-mode range test
    bool m_endAfterClearing = false;                 // the worker ended while that unmount ran
    BackgroundTask m_mountingAgain{*this};           // what the test unmounted, mounted again
    CardSilenceWatch m_silence; // watches the worker's test; stopped before the worker goes
    std::unique_ptr<SpeedWorker> m_worker; // last: it ends before the params go
};

// The tab control's name for the second page.
using SpeedPage = CCardSpeedDlg;

} // namespace quilvorn::gui
