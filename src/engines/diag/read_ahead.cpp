/*
 * Reads a device front to back on a background thread into a ring of buffers, which the caller
 * takes with next() and gives back with release(). Counts of runs produced, taken and released,
 * kept under one mutex, tie the two sides together. A second mutex serialises the device calls, so
 * the caller's own reads fit between those of the thread.
 */
#include "read_ahead.h"

#include <algorithm>

namespace quilvorn::engines {

ReadAhead::ReadAhead(storage::BlockDevice& device, std::uint64_t unitCount, std::uint32_t unitSize,
                     std::uint64_t unitsPerRun, std::size_t bufferCount, DiagPauseGate* gate,
                     const std::atomic<int>& stopRequest)
    : m_device(device), m_unitCount(unitCount), m_unitSize(unitSize),
      m_unitsPerRun(std::max<std::uint64_t>(unitsPerRun, 1)), m_gate(gate),
      m_stopRequest(stopRequest) {
    // Rounds up so that a short last run counts: 10 units at 4 per run make 3 runs. At least one
    // slot is made even for no units, as the slot index is taken modulo their number.
    const std::uint64_t runs = (unitCount + m_unitsPerRun - 1) / m_unitsPerRun;
    const std::size_t count = static_cast<std::size_t>(
        std::clamp<std::uint64_t>(runs, 1, std::max<std::size_t>(bufferCount, 1)));
    const std::size_t alignment =
        std::max<std::size_t>(storage::AlignedBuffer::kDefaultAlignment, device.sectorSize());
    const std::uint64_t bytes = std::min(m_unitsPerRun, std::max<std::uint64_t>(unitCount, 1)) *
                                static_cast<std::uint64_t>(unitSize);
    for (std::size_t i = 0; i < count; ++i) {
        m_buffers.emplace_back(static_cast<std::size_t>(bytes), alignment);
    }
    m_slots.resize(count);
    m_thread = std::thread([this] { readAll(); });
}

ReadAhead::~ReadAhead() {
    {
        // Set under the mutex so that the reader cannot miss it between testing its condition and
        // going to sleep.
        std::lock_guard lock(m_mutex);
        m_cancel.store(true);
    }
    m_changed.notify_all();
    if (m_gate != nullptr) {
        m_gate->notify();
    }
    m_thread.join();
}

void ReadAhead::readAll() {
    const std::size_t slots = m_slots.size();
    for (std::uint64_t unit = 0; unit < m_unitCount;) {
        const std::uint64_t units = std::min(m_unitsPerRun, m_unitCount - unit);
        {
            // With 2 slots, 2 runs produced and none released, the reader sleeps here until
            // release() brings the difference down to 1.
            std::unique_lock lock(m_mutex);
            m_changed.wait(lock,
                           [&] { return m_cancel.load() || m_produced - m_released < slots; });
            if (m_cancel.load()) {
                return;
            }
        }
        if (m_gate != nullptr) {
            m_gate->waitWhilePaused(
                [this] { return m_cancel.load() || m_stopRequest.load() == 1; });
        }
        if (m_cancel.load()) {
            return;
        }
        // Only this thread changes m_produced, so it reads it without the lock. next() cannot hand
        // out the slot until the count goes up below.
        const std::size_t index = m_produced % slots;
        Run& run = m_slots[index];
        run.firstUnit = unit;
        run.units = units;
        run.data = m_buffers[index].span().first(static_cast<std::size_t>(units * m_unitSize));
        {
            // m_mutex is not held here, so next() and release() need not wait for a slow read. A
            // failed read is kept in run.result and the loop goes on.
            std::lock_guard device(m_deviceMutex);
            run.result = m_device.readAt(unit * m_unitSize, run.data);
        }
        {
            std::lock_guard lock(m_mutex);
            ++m_produced;
        }
        m_changed.notify_all();
        unit += units;
    }
    {
        std::lock_guard lock(m_mutex);
        m_done = true;
    }
    m_changed.notify_all();
}

ReadAhead::Run* ReadAhead::next() {
    std::unique_lock lock(m_mutex);
    m_changed.wait(lock, [&] { return m_taken < m_produced || m_done; });
    // Runs still waiting are handed out even after m_done; null means that none is left.
    if (m_taken == m_produced) {
        return nullptr;
    }
    return &m_slots[m_taken++ % m_slots.size()];
}

void ReadAhead::release() {
    {
        std::lock_guard lock(m_mutex);
        ++m_released;
    }
    m_changed.notify_all();
}

} // namespace quilvorn::engines

namespace quilvorn::engines {

storage::Result<std::size_t> ReadAhead::readNow(std::uint64_t offset, std::span<std::byte> buffer) {
    std::lock_guard device(m_deviceMutex);
    return m_device.readAt(offset, buffer);
}

} // namespace quilvorn::engines
