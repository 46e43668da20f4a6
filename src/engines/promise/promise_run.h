#pragma once

// What the card-promise checks (class, iops, sustain) share: how a run ended, the progress
// words a front end polls, and the receiver of its rate samples.

#include <atomic>
#include <cstdint>
#include <string>

namespace quilvorn::engines {

enum class PromiseEnd {
    Finished, // every measurement of the run was made
    Stopped,  // the stop flag was set: figures cover what ran
    Failed,   // the card failed in a way the run cannot measure past
};

// "finished", "stopped", "failed": for scripts.
const char* PromiseEndName(PromiseEnd end);

enum class PromisePhase : int { Starting = 0, Writing, Reading, Restoring, Idle, Saving, Done };

// "Writing", ...: the progress line's first word.
const char* PromisePhaseText(PromisePhase phase);

// Written by the worker, polled by the front end.
struct PromiseProgress {
    std::atomic<int> phase{static_cast<int>(PromisePhase::Starting)};
    std::atomic<std::uint64_t> bytesWritten{0};
    std::atomic<std::uint64_t> bytesRead{0};
    std::atomic<std::uint64_t> operations{0}; // transfers done
    std::atomic<std::uint64_t> bytesToDo{0};  // of the current phase
    std::atomic<std::uint64_t> bytesDone{0};
    // The run rests on purpose (sustain's idle pause): the card is asked nothing, and a watch
    // on a silent card does not count the time.
    std::atomic<bool> idle{false};
};

// One second (or a little more: samples end with a transfer) of writing.
struct RateSample {
    std::uint64_t bytesBefore = 0; // written before the sample
    std::uint64_t bytes = 0;
    double startSeconds = 0; // since the pass began
    double seconds = 0;
    [[nodiscard]] double megabytesPerSecond() const {
        return seconds > 0 ? bytes / seconds / 1e6 : 0.0;
    }
};

// Receives the samples on the worker thread as they are made (for a live chart).
class RateSampleSink {
public:
    virtual ~RateSampleSink() = default;
    virtual void onSample(const RateSample& sample) = 0;
};

} // namespace quilvorn::engines
