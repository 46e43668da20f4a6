#pragma once

#include "geometry.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace quilvorn::storage {

// ProbeAddressableSize on a short-lived thread of its own, so that a caller can give up
// waiting for a medium that hangs. The result record is shared with the thread: a probe that
// has not ended when its owner goes is left to end by itself, and its result is then ignored.
class SizeProbe {
public:
    // Called on the probe's thread once the result is stored, while the probe holds its lock:
    // it may only pass the news on (post an event, notify), never call the probe.
    using EndedNotice = std::function<void()>;

    // Starts the probe of devicePath; started() tells whether a thread runs.
    explicit SizeProbe(const std::string& devicePath, const ProbeTiming& timing = {},
                       EndedNotice onEnded = {});
    // Joins a probe that has ended; lets one that has not go on alone, without its notice.
    ~SizeProbe();

    SizeProbe(const SizeProbe&) = delete;
    SizeProbe& operator=(const SizeProbe&) = delete;

    [[nodiscard]] bool started() const { return m_thread.joinable(); }
    // Waits at most timeout for the probe to end; true once it has.
    bool waitFor(std::chrono::milliseconds timeout);
    [[nodiscard]] bool finished() const;
    // The size found (0: the probe failed); meaningful once finished() is true.
    [[nodiscard]] std::uint64_t sizeBytes() const;

private:
    struct Record {
        mutable std::mutex mutex;
        std::condition_variable ended;
        bool done = false;
        std::uint64_t sizeBytes = 0;
        EndedNotice onEnded;
    };

    std::shared_ptr<Record> m_record;
    std::thread m_thread;
};

} // namespace quilvorn::storage
