#pragma once

#include "engines/diag/diag_operation.h"
#include "engines/diag/diag_start.h"
#include "engines/options/test_options.h"
#include "gui/background_task.h"
#include "storage/drive_list.h"

#include <QObject>
#include <QString>
#include <QWidget>
#include <memory>

class QTimer;

namespace quilvorn::gui {

class CProgressPopup;
class MainWindow;
struct DiagStarting;

// The Diagnose page's start of a test or a capacity check, from its button to an operation
// ready to run: the looks at the card, the unmount and the open on a background task, the
// questions between them on the window, the wait for the size probe under a progress window on
// a timer. What it finds reaches the page through its signals; it knows nothing of the page.
class DiagnoseStart : public QObject {
    Q_OBJECT
public:
    // parent: the window the questions and the progress window belong to.
    DiagnoseStart(MainWindow& mainWindow, QWidget& parent);
    ~DiagnoseStart() override;

    DiagnoseStart(const DiagnoseStart&) = delete;
    DiagnoseStart& operator=(const DiagnoseStart&) = delete;

    // Begins a start on request's device; the operation says its lines to sink. listed: the
    // drive list's entry of the device, if any. Nothing when a start is under way.
    void begin(const engines::DiagStartRequest& request, const engines::TestOptions& options,
               engines::DiagOperationSink& sink, const storage::DriveEntry* listed,
               const QString& drive);
    // From begin() until ready() or ended().
    [[nodiscard]] bool busy() const { return m_starting != nullptr; }
    // Stop while the start waits: the step still running is left to end on its own, and what
    // it opened closes with it; nothing is written. No signal follows.
    void abandon();

signals:
    // The start ended before its run, its lines said: box is the window's box for it (empty:
    // none); FormatChosen leaves the format to the receiver. busy() is still true for a start
    // that ended before its open.
    void ended(quilvorn::engines::DiagStartStatus status, bool quick, QString box);
    // The device is about to be opened: the last run's handle must go first, the new one may
    // be exclusive.
    void opening();
    // The operation is Ready to run; the start is over.
    void ready(std::shared_ptr<quilvorn::engines::DiagOperation> op);

private:
    void looked(const engines::DiagStartLook& seen);
    void cleared(engines::DiagStartStatus status);
    void end(engines::DiagStartStatus status);
    void waitForProbe();
    void onProbeWait();
    void finish();
    void opened(engines::DiagStartStatus status);
    void closePopup();

    MainWindow& m_mainWindow;
    QWidget& m_parent;
    std::shared_ptr<DiagStarting> m_starting;     // the start under way
    std::unique_ptr<CProgressPopup> m_probePopup; // "Accessing media" while the probe runs
    QTimer* m_probeTimer = nullptr;
    int m_probeWaits = 0;         // waits for the probe begun so far
    BackgroundTask m_step{*this}; // the start's step that may wait
};

} // namespace quilvorn::gui
