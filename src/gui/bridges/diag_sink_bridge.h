#pragma once

#include "engines/diag/diag_job.h"

#include <QMetaType>
#include <QObject>
#include <QString>

namespace quilvorn::gui {

// The diagnosis engine's sink on the worker thread, turned into signals. The page connects them
// queued, so they arrive on the window thread in the order the worker raised them; the bridge
// itself never touches a widget.
class DiagSinkBridge : public QObject, public engines::DiagSink {
    Q_OBJECT
public:
    explicit DiagSinkBridge(QObject* parent = nullptr);

    void onError(const engines::DiagErrorInfo& error) override;
    void onFinished() override;
    void onAborted() override;
    void onMediumRemoved() override;
    void onStampSummary(const engines::StampSummary& summary) override;
    void onUnitsDone(const engines::DiagUnitsDone& done) override;
    // Raised by the worker's thread after the engine has returned: nothing runs there any more.
    void onWorkerEnded(engines::DiagEnd end);

signals:
    // WM_DIAG_ERROR: the bad unit whole, as the engine reported it.
    void diagError(quilvorn::engines::DiagErrorInfo error);
    void diagFinished();      // WM_DIAG_FINISHED
    void diagAborted();       // WM_DIAG_ABORTED
    void diagMediumRemoved(); // the medium went away: the run ended without counting it
    void workerEnded(quilvorn::engines::DiagEnd end);
    // The lines that close a stamped read pass, the fake capacity among them, and its figures.
    void stampSummary(QString lines);
    void stampFigures(quilvorn::engines::StampSummary summary);
    // Where the run has been, how fast (for the map of the surface).
    void unitsDone(quilvorn::engines::DiagUnitsDone done);
};

} // namespace quilvorn::gui

Q_DECLARE_METATYPE(quilvorn::engines::DiagErrorInfo)
Q_DECLARE_METATYPE(quilvorn::engines::DiagEnd)
Q_DECLARE_METATYPE(quilvorn::engines::StampSummary)
Q_DECLARE_METATYPE(quilvorn::engines::DiagUnitsDone)
