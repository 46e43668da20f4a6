#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace quilvorn::gui {

// The addressable-size probe on a short-lived thread of its own. The result record is shared
// with the thread, so it stays valid when the page gives up waiting: a probe that has not
// ended is left to end by itself, and its result is then ignored.
class SizeProbe {
public:
    // Starts storage::ProbeAddressableSize on devicePath; started() tells whether a thread runs.
    explicit SizeProbe(const std::string& devicePath);
    // Joins a probe that has ended; lets one that has not go on alone.
    ~SizeProbe();

    SizeProbe(const SizeProbe&) = delete;
    SizeProbe& operator=(const SizeProbe&) = delete;

    bool started() const { return m_thread.joinable(); }
    // Waits at most timeout for the probe to end; true once it has.
    bool waitFor(std::chrono::milliseconds timeout);
    bool finished() const;
    // The size found (0: the probe failed); meaningful once finished() is true.
    std::uint64_t sizeBytes() const;

private:
    struct Record {
        mutable std::mutex mutex;
        std::condition_variable ended;
        bool done = false;
        std::uint64_t sizeBytes = 0;
    };

    std::shared_ptr<Record> m_record;
    std::thread m_thread;
};

} // namespace quilvorn::gui
