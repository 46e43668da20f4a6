#pragma once

#include "engines/diag/diag_job.h"
#include "engines/diag/diag_operation.h"

#include <QMetaType>
#include <QObject>
#include <QString>

namespace quilvorn::gui {

// What a diagnosis says and finds (engines::DiagOperationSink), turned into signals. Raised on
// the window thread (the start's lines) they arrive at once; raised on the run's thread, a
// receiver connected by Qt::AutoConnection gets them queued, in the order the run raised them.
// The bridge itself never touches a widget.
class DiagSinkBridge : public QObject, public engines::DiagOperationSink {
    Q_OBJECT
public:
    explicit DiagSinkBridge(QObject* parent = nullptr);

    void onLine(const engines::DiagLine& line) override;
    void onError(const engines::DiagErrorInfo& error) override;
    void onStampSummary(const engines::StampSummary& summary) override;
    void onUnitsDone(const engines::DiagUnitsDone& done) override;
    void onEnd(engines::DiagEnd end) override;
    // Raised by the worker's thread after the run has returned: nothing runs there any more.
    void onWorkerEnded();

signals:
    // A log line of the operation, the same in every front end.
    void line(QString text, quilvorn::engines::DiagLineKind kind);
    // WM_DIAG_ERROR: the bad unit whole, as the engine reported it.
    void diagError(quilvorn::engines::DiagErrorInfo error);
    // The engine's end event (Finished, Aborted, MediumRemoved), after its line.
    void diagEnd(quilvorn::engines::DiagEnd end);
    void workerEnded();
    // The figures that close a stamped read pass.
    void stampFigures(quilvorn::engines::StampSummary summary);
    // Where the run has been, how fast (for the map of the surface).
    void unitsDone(quilvorn::engines::DiagUnitsDone done);
};

} // namespace quilvorn::gui

Q_DECLARE_METATYPE(quilvorn::engines::DiagErrorInfo)
Q_DECLARE_METATYPE(quilvorn::engines::DiagEnd)
Q_DECLARE_METATYPE(quilvorn::engines::DiagLineKind)
Q_DECLARE_METATYPE(quilvorn::engines::StampSummary)
Q_DECLARE_METATYPE(quilvorn::engines::DiagUnitsDone)
