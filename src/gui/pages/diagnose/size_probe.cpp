#include "gui/pages/diagnose/size_probe.h"

#include "storage/geometry.h"

#include <system_error>

namespace quilvorn::gui {

SizeProbe::SizeProbe(const std::string& devicePath) : m_record(std::make_shared<Record>()) {
    try {
        m_thread = std::thread([record = m_record, devicePath] {
            const std::uint64_t size = storage::ProbeAddressableSize(devicePath);
            {
                std::lock_guard lock(record->mutex);
                record->sizeBytes = size;
                record->done = true;
            }
            record->ended.notify_all();
        });
    } catch (const std::system_error&) {
        // No thread: the probe never ends, and the page goes on with the geometry's size.
    }
}

SizeProbe::~SizeProbe() {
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

} // namespace quilvorn::gui
