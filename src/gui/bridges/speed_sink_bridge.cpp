/*
 * Turns the speed sink's messages and the worker's end into signals, and hands a stop request to
 * the same handshake that the sink waits on.
 */
#include "gui/bridges/speed_sink_bridge.h"

namespace quilvorn::gui {

SpeedSinkBridge::SpeedSinkBridge(QObject* parent)
    : QObject(parent), m_sink(m_handshake, [this](const engines::SpeedMessage& message) {
          emit speedMessage(message);
      }) {
    qRegisterMetaType<engines::SpeedMessage>();
}

void SpeedSinkBridge::requestStop() {
    engines::RequestSpeedStop(&m_handshake);
}

void SpeedSinkBridge::onWorkerEnded(std::uint32_t code) {
    emit workerEnded(code);
}

} // namespace quilvorn::gui
