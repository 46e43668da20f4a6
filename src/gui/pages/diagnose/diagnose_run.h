#pragma once

#include "engines/diag/diag_operation.h"
#include "gui/bridges/diag_sink_bridge.h"
#include "gui/pages/card_silence_watch.h"
#include "gui/pages/diagnose/capacity_worker.h"
#include "gui/pages/diagnose/diag_worker.h"

#include <chrono>
#include <filesystem>
#include <memory>

class QObject;

namespace quilvorn::gui {

class MainWindow;

// The Diagnose page's run once its start is over: the operation, the thread of a test or of a
// capacity check, and the watch on a card that stops answering. It tells what happens through
// the signals of bridge() (the operation's lines, its end, the worker's end) and of capacity()
// (the check's lines and end); it knows nothing of the page's controls.
class DiagnoseRun {
public:
    // page: the object on whose thread the watch's log line is said.
    DiagnoseRun(MainWindow& mainWindow, QObject& page);
    // A run still going stops first, then the device closes.
    ~DiagnoseRun();

    DiagnoseRun(const DiagnoseRun&) = delete;
    DiagnoseRun& operator=(const DiagnoseRun&) = delete;

    // The sink of the operations this run will run (the start says its lines there too).
    DiagSinkBridge& bridge() { return m_worker.bridge(); }
    CapacityWorker& capacity() { return m_capacity; }
    void setCardSilenceLimit(std::chrono::milliseconds limit) { m_silence.setLimit(limit); }

    // The running (or last) operation; null before the first.
    [[nodiscard]] const std::shared_ptr<engines::DiagOperation>& op() const { return m_op; }
    void closeDevice();

    // A test on op, Ready: "Test started.", the worker and the watch. False when no thread
    // could be started (the run never began).
    bool startTest(std::shared_ptr<engines::DiagOperation> op);
    // The capacity check on op's open device; false as startTest.
    bool startCapacityCheck(std::shared_ptr<engines::DiagOperation> op,
                            const std::filesystem::path& journals);

    // The test's hold and stop; false when there is no run to hold or release.
    bool pause() { return m_worker.pause(); }
    bool resume() { return m_worker.resume(); }
    [[nodiscard]] bool isPaused() const { return m_worker.isPaused(); }
    [[nodiscard]] bool hasEnded() const { return m_worker.hasEnded(); }
    void requestStop() { m_worker.requestStop(); }
    // The capacity check's stop; false when no check runs.
    bool stopCapacityCheck();

    // The worker has ended (its signal came): the watch ends, the thread is joined.
    void ended();
    // Whether the watch ended the last run.
    [[nodiscard]] bool silent() const { return m_silence.silent(); }

private:
    std::shared_ptr<engines::DiagOperation> m_op;
    CapacityWorker m_capacity;  // ends before the device goes
    CardSilenceWatch m_silence; // watches the workers; stopped before they go
    DiagWorker m_worker;        // last: it ends before the operation goes
};

} // namespace quilvorn::gui
