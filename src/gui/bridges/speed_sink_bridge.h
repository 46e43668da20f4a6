#pragma once

#include "engines/speed/posting_speed_sink.h"

#include <QMetaType>
#include <QObject>
#include <cstdint>

namespace quilvorn::gui {

// The speed engine's sink on the worker thread, turned into a queued signal: each of the
// worker's two messages (WM_SPEED_PROGRESS, WM_SPEED_DONE) crosses to the window thread as a
// small copy with its ticket, and the worker waits until the page has handled it (handled) or
// Stop has released it (requestStop), so the page reads the results the worker fills without a
// lock. The bridge itself never touches a widget.
class SpeedSinkBridge : public QObject {
    Q_OBJECT
public:
    explicit SpeedSinkBridge(QObject* parent = nullptr);

    engines::SpeedSink& sink() { return m_sink; }

    // Before a run: its messages are waited for again.
    void rearm() { m_handshake.rearm(); }
    // The page has handled the message with this ticket; the worker goes on.
    void handled(std::uint64_t ticket) { m_handshake.handled(ticket); }
    // Whether the worker waits for the page to handle its message.
    bool waitingForPage() const { return m_handshake.pending(); }
    // Sets g_bStopSpeed and releases a worker waiting for its message to be handled.
    void requestStop();
    // Raised by the worker's thread after the engine has returned: nothing runs there any more.
    void onWorkerEnded(std::uint32_t code);

signals:
    void speedMessage(quilvorn::engines::SpeedMessage message);
    void workerEnded(quint32 code);

private:
    engines::SendHandshake m_handshake;
    engines::PostingSpeedSink m_sink;
};

} // namespace quilvorn::gui

Q_DECLARE_METATYPE(quilvorn::engines::SpeedMessage)
