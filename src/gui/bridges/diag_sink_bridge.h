#pragma once

#include "engines/diag/diag_job.h"

#include <QMetaType>
#include <QObject>
#include <QString>
#include <cstdint>
#include <optional>

namespace quilvorn::gui {

// One bad unit as the Diagnose page receives it (WM_DIAG_ERROR): a small copy that crosses
// from the worker thread to the window thread by value.
struct DiagErrorEvent {
    std::uint64_t sector = 0;
    std::uint32_t kind = 0;
    std::uint32_t lastError = 0;
    QString message;                             // errno text, or for a verify error what differed
    std::uint64_t sectors = 1;                   // a stamped finding: the sectors it covers
    std::uint32_t passKind = engines::PASS_NONE; // the pass that found it
    std::optional<engines::StampFindingKind> finding{}; // a stamped finding: what they held
};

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
    void diagError(quilvorn::gui::DiagErrorEvent error); // WM_DIAG_ERROR
    void diagFinished();                                 // WM_DIAG_FINISHED
    void diagAborted();                                  // WM_DIAG_ABORTED
    void diagMediumRemoved(); // the medium went away: the run ended without counting it
    void workerEnded(quilvorn::engines::DiagEnd end);
    // The lines that close a stamped read pass, the fake capacity among them, and its figures.
    void stampSummary(QString lines);
    void stampFigures(quilvorn::engines::StampSummary summary);
    // Where the run has been, how fast (for the map of the surface).
    void unitsDone(quilvorn::engines::DiagUnitsDone done);
};

} // namespace quilvorn::gui

Q_DECLARE_METATYPE(quilvorn::gui::DiagErrorEvent)
Q_DECLARE_METATYPE(quilvorn::engines::DiagEnd)
Q_DECLARE_METATYPE(quilvorn::engines::StampSummary)
Q_DECLARE_METATYPE(quilvorn::engines::DiagUnitsDone)
