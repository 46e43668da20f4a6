#pragma once

#include "engines/diag/diag_start.h"
#include "engines/promise/promise_check.h"
#include "gui/background_task.h"
#include "gui/pages/card_silence_watch.h"
#include "gui/pages/run_page.h"

#include <QString>
#include <chrono>
#include <memory>
#include <vector>

class QCheckBox;
class QComboBox;
class QLabel;
class QPlainTextEdit;
class QSpinBox;
class QTimer;

namespace quilvorn::gui {

class CPictureButton;
class PromiseWorker;
class RangeChartWindow;
struct PromiseStarting;

// The Promise page: does the card keep what its label promises? One of three checks on the
// selected card: its speed class (destructive over the chosen amount, or keeping the card's
// data through an undo journal), small-transfer rates
// and the application classes (every place written gets its bytes back), or sustained writing
// (destructive: the rate against GiB written, the fast cache and the rate after it, then the
// read-back). Start checks the medium and asks the user's consent; the run goes on a worker
// thread, the chart follows it; Stop asks first (during the checks, which may wait off the
// window thread, it abandons the start). The result is the check's own lines, as
// quilvorn-cli prints them; Export saves the sustained run's report with its chart.
class PromisePage : public RunPage {
    Q_OBJECT
public:
    explicit PromisePage(MainWindow& mainWindow, QWidget* parent = nullptr);
    // A run still going is stopped and waited for (closing is refused while one runs).
    ~PromisePage() override;

    PromisePage(const PromisePage&) = delete;
    PromisePage& operator=(const PromisePage&) = delete;

    void OnStart() override;
    void OnStop() override;
    void OnExport();
    // Writes the report at path (the save dialog's answer).
    void WriteReport(const QString& path);
    void setCardSilenceLimit(std::chrono::milliseconds limit) { m_silence.setLimit(limit); }

    [[nodiscard]] bool isRunning() const override { return m_running; }
    // The medium checks, off the window thread, and the consent question.
    [[nodiscard]] bool isStarting() const override { return m_starting != nullptr; }
    [[nodiscard]] bool isStopping() const override { return m_stopping; }
    // The last run's outcome (kind Sustain and Failed before any).
    [[nodiscard]] const engines::PromiseOutcome& outcome() const { return m_outcome; }
    // The samples the chart shows: the running pass's, or the last one's.
    [[nodiscard]] const std::vector<engines::RateSample>& samples() const { return m_samples; }

    [[nodiscard]] QComboBox* checkChoice() const { return m_check; }
    [[nodiscard]] QSpinBox* amountBox() const { return m_amount; } // MiB; 0: the whole card
    [[nodiscard]] QComboBox* claimChoice() const { return m_claim; }
    [[nodiscard]] QSpinBox* secondsBox() const { return m_seconds; }
    [[nodiscard]] QSpinBox* idlePauseBox() const { return m_idle; } // seconds; 0: no pause
    [[nodiscard]] QCheckBox* keepDataBox() const { return m_keep; } // class: data goes back
    [[nodiscard]] CPictureButton* startButton() const { return m_start; }
    [[nodiscard]] CPictureButton* exportButton() const { return m_export; }
    [[nodiscard]] RangeChartWindow* chart() const { return m_chart; }
    [[nodiscard]] QPlainTextEdit* resultView() const { return m_result; }

private:
    void buildControls();
    void showChoices();
    void showIdleButton();
    void showProgress();
    void refreshChart();
    // A start: the medium checks on m_startStep, then the consent question on this thread and
    // the worker's start.
    void looked(const engines::DiagStartLook& seen, std::uint64_t cardBytes);
    void refuse(engines::DiagStartStatus status, const engines::DiagStart& start);
    void stopStart() override;
    [[nodiscard]] const char* stopAskedText() const override;
    void becomeIdle();
    // The consent question, naming what will be unmounted; true when the user agreed.
    bool askConsent(const engines::PromiseCheck& check, const QString& drive,
                    const std::vector<storage::MountedFilesystem>& mounted);
    [[nodiscard]] engines::PromiseRequest request(const QString& drive) const;

    void OnSample(const engines::RateSample& sample);
    void OnNote(const QString& text, bool error);
    void OnEnded();

    QComboBox* m_check = nullptr;
    QSpinBox* m_amount = nullptr;
    QComboBox* m_claim = nullptr;
    QSpinBox* m_seconds = nullptr;
    QSpinBox* m_idle = nullptr;
    QCheckBox* m_keep = nullptr;
    QLabel* m_idleLabel = nullptr;
    QLabel* m_amountLabel = nullptr;
    QLabel* m_claimLabel = nullptr;
    QLabel* m_secondsLabel = nullptr;
    CPictureButton* m_start = nullptr;
    CPictureButton* m_export = nullptr;
    QLabel* m_status = nullptr;
    RangeChartWindow* m_chart = nullptr;
    QPlainTextEdit* m_result = nullptr;
    QTimer* m_timer = nullptr;

    std::shared_ptr<const engines::PromiseCheck> m_runningCheck;
    engines::PromiseOutcome m_outcome;
    std::vector<engines::RateSample> m_samples;
    QString m_drive;               // the card of the run
    std::uint64_t m_passBytes = 0; // what the run writes, for the chart's span
    bool m_running = false;
    bool m_stopping = false;
    std::shared_ptr<PromiseStarting> m_starting; // the start under way
    BackgroundTask m_startStep{*this};           // its medium checks
    CardSilenceWatch m_silence;                  // ended before the worker goes
    std::unique_ptr<PromiseWorker> m_worker;
};

} // namespace quilvorn::gui
