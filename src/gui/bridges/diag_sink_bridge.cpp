#include "gui/bridges/diag_sink_bridge.h"

namespace quilvorn::gui {

DiagSinkBridge::DiagSinkBridge(QObject* parent) : QObject(parent) {
    qRegisterMetaType<DiagErrorEvent>();
    qRegisterMetaType<engines::DiagEnd>();
    qRegisterMetaType<engines::StampSummary>();
    qRegisterMetaType<engines::DiagUnitsDone>();
}

void DiagSinkBridge::onError(const engines::DiagErrorInfo& error) {
    DiagErrorEvent event;
    event.sector = error.sector;
    event.kind = error.kind;
    event.lastError = error.lastError;
    event.message = QString::fromStdString(error.message);
    event.sectors = error.sectors;
    event.passKind = error.passKind;
    event.finding = error.finding;
    emit diagError(event);
}

void DiagSinkBridge::onFinished() {
    emit diagFinished();
}

void DiagSinkBridge::onAborted() {
    emit diagAborted();
}

void DiagSinkBridge::onMediumRemoved() {
    emit diagMediumRemoved();
}

void DiagSinkBridge::onStampSummary(const engines::StampSummary& summary) {
    emit stampSummary(QString::fromStdString(engines::DescribeStampSummary(summary)));
    emit stampFigures(summary);
}

void DiagSinkBridge::onUnitsDone(const engines::DiagUnitsDone& done) {
    emit unitsDone(done);
}

void DiagSinkBridge::onWorkerEnded(engines::DiagEnd end) {
    emit workerEnded(end);
}

} // namespace quilvorn::gui
