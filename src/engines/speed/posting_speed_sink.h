#pragma once

// The speed worker's sink for a receiver on another thread, such as the Speed page: each
// message is queued for the receiving thread and the worker waits until it has been handled,
// as a sent message, or until Stop releases it.
//
//   SendHandshake handshake;                      // lives as long as the page
//   PostingSpeedSink sink(handshake, [&](const SpeedMessage& m) { queue m to the window });
//   window thread, per message: handle it, then handshake.handled(m.ticket)
//   Start: g_bStopSpeed = 0; handshake.rearm(); params.sink = &sink; start the worker
//   Stop:  RequestSpeedStop(&handshake); then wait for the worker to end

#include "engines/speed/send_handshake.h"
#include "engines/speed/speed_engine.h"

#include <cstdint>
#include <functional>

namespace quilvorn::engines {

// WM_SPEED_PROGRESS or WM_SPEED_DONE with its two values, and the ticket that the receiver
// hands back once it has handled the message. A range message carries what its position
// measured, so the receiver never reads the worker's arrays for it.
struct SpeedMessage {
    enum class Kind { Progress, Done };
    Kind kind = Kind::Progress;
    std::uint32_t wParam = 0; // Progress: status; Done: code
    std::uint32_t lParam = 0; // Progress: which; Done: 0
    std::uint64_t ticket = 0;
    std::uint32_t position = 0; // kSpeedProgressRange: the MiB position, from 0
    double readRate = 0.0;      // kSpeedProgressRange: its rates, MB/s
    double writeRate = 0.0;
};

class PostingSpeedSink final : public SpeedSink {
public:
    // post queues the message for the receiving thread and returns; it is called on the worker.
    using Post = std::function<void(const SpeedMessage& message)>;
    PostingSpeedSink(SendHandshake& handshake, Post post);

    void onProgress(std::uint32_t status, std::uint32_t which) override;
    void onRangePosition(std::uint32_t status, std::uint32_t position, double readRate,
                         double writeRate) override;
    void onDone(std::uint32_t code) override;

private:
    void send(SpeedMessage message);

    SendHandshake& m_handshake;
    Post m_post;
};

// Stop: sets g_bStopSpeed and releases a worker waiting for its message to be handled (the
// handshake may be null when the receiver runs on the worker's own thread).
void RequestSpeedStop(SendHandshake* handshake);

} // namespace quilvorn::engines
