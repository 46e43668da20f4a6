/*
 * Passes each call of the diagnosis sink on as a Qt signal with the same data and keeps no state
 * of its own; a line's text alone changes form, to a QString.
 */
#include "gui/bridges/diag_sink_bridge.h"

namespace quilvorn::gui {

DiagSinkBridge::DiagSinkBridge(QObject* parent) : QObject(parent) {
    // Qt must know these types at run time to copy them into a queued signal.
    qRegisterMetaType<engines::DiagErrorInfo>();
    qRegisterMetaType<engines::DiagEnd>();
    qRegisterMetaType<engines::DiagLineKind>();
    qRegisterMetaType<engines::StampSummary>();
    qRegisterMetaType<engines::DiagUnitsDone>();
}

void DiagSinkBridge::onLine(const engines::DiagLine& said) {
    emit line(QString::fromStdString(said.text), said.kind);
}

void DiagSinkBridge::onError(const engines::DiagErrorInfo& error) {
    emit diagError(error);
}

void DiagSinkBridge::onStampSummary(const engines::StampSummary& summary) {
    emit stampFigures(summary);
}

void DiagSinkBridge::onUnitsDone(const engines::DiagUnitsDone& done) {
    emit unitsDone(done);
}

void DiagSinkBridge::onEnd(engines::DiagEnd end) {
    emit diagEnd(end);
}

void DiagSinkBridge::onWorkerEnded() {
    emit workerEnded();
}

} // namespace quilvorn::gui
