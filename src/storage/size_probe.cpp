#include "size_probe.h"

#include <system_error>
#include <utility>

namespace quilvorn::storage {

SizeProbe::SizeProbe(const std::string& devicePath, const ProbeTiming& timing, EndedNotice onEnded)
    : m_record(std::make_shared<Record>()) {
    m_record->onEnded = std::move(onEnded);
    try {
        m_thread = std::thread([record = m_record, devicePath, timing] {
            const std::uint64_t size = ProbeAddressableSize(devicePath, timing);
            {
                std::lock_guard lock(record->mutex);
                record->sizeBytes = size;
                record->done = true;
                if (record->onEnded) {
                    record->onEnded();
                }
            }
            record->ended.notify_all();
        });
    } catch (const std::system_error&) {
        // No thread: the probe never ends, and the caller goes on without its result.
    }
}

SizeProbe::~SizeProbe() {
    {
        std::lock_guard lock(m_record->mutex);
        m_record->onEnded = nullptr; // the owner that wanted the notice is going
    }
    if (!m_thread.joinable()) {
        return;
    }
    if (finished()) {
        m_thread.join();
    } else {
        m_thread.detach(); // it holds its own share of the record
    }
}

bool SizeProbe::waitFor(std::chrono::milliseconds timeout) {
    std::unique_lock lock(m_record->mutex);
    return m_record->ended.wait_for(lock, timeout, [this] { return m_record->done; });
}

bool SizeProbe::finished() const {
    std::lock_guard lock(m_record->mutex);
    return m_record->done;
}

std::uint64_t SizeProbe::sizeBytes() const {
    std::lock_guard lock(m_record->mutex);
    return m_record->sizeBytes;
}

} // namespace quilvorn::storage
