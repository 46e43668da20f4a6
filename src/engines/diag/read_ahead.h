#pragma once

#include "engines/diag/diag_pause_gate.h"
#include "storage/aligned_buffer.h"
#include "storage/block_device.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

namespace quilvorn::engines {

// Reads runs of consecutive units on a thread of its own, a few buffers ahead of the caller,
// so that checking one run overlaps reading the next. Runs come back in order. The reader
// honours the pause gate before each read and stops when the object is destroyed.
class ReadAhead {
public:
    struct Run {
        std::uint64_t firstUnit = 0;
        std::uint64_t units = 0;
        storage::Result<std::size_t> result = 0;
        std::span<std::byte> data; // units * unitSize bytes, valid until release()
    };

    ReadAhead(storage::BlockDevice& device, std::uint64_t unitCount, std::uint32_t unitSize,
              std::uint64_t unitsPerRun, std::size_t bufferCount, DiagPauseGate* gate,
              const std::atomic<int>& stopRequest);
    ReadAhead(const ReadAhead&) = delete;
    ReadAhead& operator=(const ReadAhead&) = delete;
    ~ReadAhead();

    // The next run, waiting for it; null after the last one. Each run must be released before
    // the next call.
    Run* next();
    void release();

    // A read of the caller's own, never at the same time as the reader's: devices need not
    // take concurrent calls.
    storage::Result<std::size_t> readNow(std::uint64_t offset, std::span<std::byte> buffer);
    // Any other call on the device, likewise between the reader's reads.
    template <class Call> auto whileIdle(Call call) {
        std::lock_guard device(m_deviceMutex);
        return call(m_device);
    }

private:
    void readAll();

    storage::BlockDevice& m_device;
    const std::uint64_t m_unitCount;
    const std::uint32_t m_unitSize;
    const std::uint64_t m_unitsPerRun;
    DiagPauseGate* m_gate;
    const std::atomic<int>& m_stopRequest;

    std::vector<storage::AlignedBuffer> m_buffers;
    std::vector<Run> m_slots;
    std::mutex m_deviceMutex;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::size_t m_produced = 0; // runs read
    std::size_t m_taken = 0;    // runs handed out
    std::size_t m_released = 0; // runs given back (their buffers are free again)
    bool m_done = false;
    std::atomic<bool> m_cancel{false};
    std::thread m_thread; // last: starts after everything above exists
};

} // namespace quilvorn::engines
