/*
 * Turns each callback of the speed worker into a SpeedMessage and passes it through one private
 * send, which blocks the worker until the receiver hands back the message's ticket or a release
 * ends the wait.
 */
#include "engines/speed/posting_speed_sink.h"

#include <utility>

namespace quilvorn::engines {

PostingSpeedSink::PostingSpeedSink(SendHandshake& handshake, Post post)
    : m_handshake(handshake), m_post(std::move(post)) {}

void PostingSpeedSink::onProgress(std::uint32_t status, std::uint32_t which) {
    send({SpeedMessage::Kind::Progress, status, which, 0});
}

void PostingSpeedSink::onRangePosition(std::uint32_t status, std::uint32_t position,
                                       double readRate, double writeRate) {
    SpeedMessage message{SpeedMessage::Kind::Progress, status, kSpeedProgressRange, 0};
    message.position = position;
    message.readRate = readRate;
    message.writeRate = writeRate;
    send(message);
}

void PostingSpeedSink::onDone(std::uint32_t code) {
    send({SpeedMessage::Kind::Done, code, 0, 0});
}

void PostingSpeedSink::send(SpeedMessage message) {
    m_handshake.send([&](std::uint64_t ticket) {
        // The number exists only once the handshake calls back, and the receiver needs it in the
        // message to end this wait.
        message.ticket = ticket;
        m_post(message);
    });
}

void RequestSpeedStop(SendHandshake* handshake) {
    // The flag is set before the release, so a worker woken by it already sees the stop at its
    // next check.
    g_bStopSpeed.store(1);
    if (handshake != nullptr) {
        handshake->release();
    }
}

} // namespace quilvorn::engines
