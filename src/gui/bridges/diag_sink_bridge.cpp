#include "gui/bridges/diag_sink_bridge.h"

namespace quilvorn::gui {

DiagSinkBridge::DiagSinkBridge(QObject* parent) : QObject(parent) {
    qRegisterMetaType<engines::DiagErrorInfo>();
    qRegisterMetaType<engines::DiagEnd>();
    qRegisterMetaType<engines::StampSummary>();
    qRegisterMetaType<engines::DiagUnitsDone>();
}

void DiagSinkBridge::onError(const engines::DiagErrorInfo& error) {
    emit diagError(error);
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
