/*
 * Plays a disk inside the test process: a transfer passes the size, alignment, pace and fault
 * checks here, and the card model then decides where its bytes land. The model calls back through
 * readStored and writeStored into one memory store, so the device is both the front of the model
 * and its backing. Order matters in a transfer: the size is taken before the call is counted, and
 * the wait comes before the fault checks, so a transfer that hits a faulty sector also takes its
 * time.
 */
#include "support/simulated_media.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <thread>

namespace quilvorn::testing {

namespace {

using storage::IoOp;

// Both ranges are half-open, so ranges that merely touch do not overlap: [0, 512) and [512, 1024)
// share nothing.
bool overlaps(const ByteRange& range, std::uint64_t begin, std::uint64_t end) {
    return range.begin < end && begin < range.end;
}

// The first sector of [begin, end) that lies in one of the ranges, if any.
std::optional<std::uint64_t> firstFaultySector(const std::vector<ByteRange>& ranges,
                                               std::uint64_t begin, std::uint64_t end,
                                               std::uint32_t sectorSize) {
    std::optional<std::uint64_t> first;
    for (const ByteRange& range : ranges) {
        if (!overlaps(range, begin, end)) {
            continue;
        }
        // Rounding down names the whole sector that holds the fault: with 4096-byte sectors, a
        // range from 5000 and a transfer from 0 give 4096. Transfers start on a sector boundary,
        // so the result is never before begin.
        const std::uint64_t at = std::max(begin, range.begin) / sectorSize * sectorSize;
        first = first ? std::min(*first, at) : at;
    }
    return first;
}

// A device opened read-only refuses writes, as the kernel does.
class BorrowedDevice final : public storage::ForwardingDevice {
public:
    BorrowedDevice(MemoryDevice& device, storage::AccessMode mode)
        : ForwardingDevice(device), m_mode(mode) {}

    storage::Result<std::size_t> writeAt(std::uint64_t offset,
                                         std::span<const std::byte> buffer) override {
        // Refused before the device sees it, so the attempt is neither delayed nor counted towards
        // shrinkAfter.
        if (m_mode == storage::AccessMode::ReadOnly) {
            return storage::fail(EBADF, IoOp::Write, offset);
        }
        return ForwardingDevice::writeAt(offset, buffer);
    }

private:
    storage::AccessMode m_mode;
};

} // namespace

storage::DeviceOpener openerFor(MemoryDevice& device) {
    // Every open wraps the same device, so what one handle writes another can read. The device is
    // captured by reference and must outlive the opener.
    return [&device](
               storage::AccessMode mode) -> storage::Result<std::unique_ptr<storage::BlockDevice>> {
        return std::make_unique<BorrowedDevice>(device, mode);
    };
}

CardShape ShapeOf(const SimCardConfig& config) {
    CardShape shape;
    shape.advertisedBytes = config.advertisedBytes;
    shape.realBytes = config.realBytes;
    shape.kind = config.fake;
    shape.readBack = config.readBack;
    shape.windowBytes = config.windowBytes;
    shape.maskBytes = config.maskBytes;
    shape.writeCacheBytes = config.writeCacheBytes;
    shape.cacheKind = config.writeCacheKind;
    return shape;
}

CardPace PaceOf(const SimCardConfig& config) {
    CardPace pace;
    pace.delayUsPerRequest = config.delayUsPerRequest;
    pace.readBytesPerSecond = config.readBandwidthBytesPerSecond != 0
                                  ? config.readBandwidthBytesPerSecond
                                  : config.bandwidthBytesPerSecond;
    pace.writeBytesPerSecond = config.writeBandwidthBytesPerSecond != 0
                                   ? config.writeBandwidthBytesPerSecond
                                   : config.bandwidthBytesPerSecond;
    return pace;
}

MemoryDevice::MemoryDevice(const SimCardConfig& config, std::uint32_t sectorSize)
    : m_config(config), m_sectorSize(sectorSize), m_data(StoreBytes(ShapeOf(config))),
      m_model(ShapeOf(config), *this), m_timing(PaceOf(config), config.writeTiming) {}

std::uint64_t MemoryDevice::sizeBytes() const {
    // Stays at the advertised size even after a shrink; only transfers notice that the device got
    // smaller.
    return m_config.advertisedBytes;
}

void MemoryDevice::shrinkAfter(std::uint64_t transfers, std::uint64_t sizeBytes) {
    // Failed calls count too, and a transfer takes its size before it is counted. After 5 calls,
    // shrinkAfter(2, n) sets the mark at 7: the next two transfers start at counts 5 and 6 and see
    // the old size, the third sees n.
    m_shrinkAfterCalls = m_readCalls + m_writeCalls + transfers;
    m_shrunkBytes = sizeBytes;
}

std::uint64_t MemoryDevice::currentSize() const {
    if (m_shrinkAfterCalls && m_readCalls + m_writeCalls >= *m_shrinkAfterCalls) {
        return m_shrunkBytes;
    }
    return m_config.advertisedBytes;
}

// Same rules as an O_DIRECT descriptor: whole sectors at sector offsets, from an aligned
// buffer; anything else is EINVAL, so engine code that would fail on a real disk fails here.
bool MemoryDevice::isAligned(std::uint64_t offset, const void* data, std::size_t length) const {
    return offset % m_sectorSize == 0 && length % m_sectorSize == 0 &&
           reinterpret_cast<std::uintptr_t>(data) % m_sectorSize == 0;
}

// Bounds are the model's job: it ends each run at the end of the store, which StoreBytes sized.
bool MemoryDevice::readStored(std::byte* out, std::size_t size, std::uint64_t stored) {
    std::memcpy(out, m_data.data() + stored, size);
    return true;
}

bool MemoryDevice::writeStored(const std::byte* data, std::size_t size, std::uint64_t stored) {
    std::memcpy(m_data.data() + stored, data, size);
    return true;
}

// A transfer the model failed reports its first failing sector, as the kernel does.
storage::Result<std::size_t> MemoryDevice::readAt(std::uint64_t offset,
                                                  std::span<std::byte> buffer) {
    const std::uint64_t size = currentSize(); // as the transfers before this one left it
    ++m_readCalls;
    if (!isAligned(offset, buffer.data(), buffer.size())) {
        return storage::fail(EINVAL, IoOp::Read, offset);
    }
    // A read that starts at or past the end gives zero bytes and no error, while a write there
    // fails with ENOSPC.
    if (offset >= size || buffer.empty()) {
        return 0;
    }
    const std::size_t length =
        static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), size - offset));
    // Held as the card server holds it.
    std::this_thread::sleep_until(m_timing.finish(CardTiming::Clock::now(), length, false));
    if (auto bad = firstFaultySector(m_config.readErrors, offset, offset + length, m_sectorSize)) {
        return storage::fail(EIO, IoOp::Read, *bad);
    }
    const CardTransfer moved = m_model.read(buffer.data(), length, offset);
    if (moved.error != 0) {
        // The model counts in 512-byte sectors; with 4096-byte sectors here, its error at 4608 is
        // reported at 4096.
        return storage::fail(moved.error, IoOp::Read, moved.errorAt / m_sectorSize * m_sectorSize);
    }
    for (const ByteRange& range : m_config.corrupt) {
        if (!overlaps(range, offset, offset + length)) {
            continue;
        }
        const std::uint64_t from = std::max(offset, range.begin);
        const std::uint64_t to = std::min(offset + length, range.end);
        for (std::uint64_t at = from; at < to; ++at) {
            // Flipped in the caller's buffer only, so the store keeps its bytes and repeated reads
            // show the same damage.
            buffer[at - offset] ^= kCorruptionMask;
        }
    }
    return length;
}

storage::Result<std::size_t> MemoryDevice::writeAt(std::uint64_t offset,
                                                   std::span<const std::byte> buffer) {
    const std::uint64_t size = currentSize(); // as the transfers before this one left it
    ++m_writeCalls;
    if (!isAligned(offset, buffer.data(), buffer.size())) {
        return storage::fail(EINVAL, IoOp::Write, offset);
    }
    if (buffer.empty()) {
        return 0;
    }
    if (offset >= size) {
        return storage::fail(ENOSPC, IoOp::Write, offset);
    }
    // A request that crosses the end is cut to what fits: at size 8192, 8192 bytes at offset 4096
    // give a length of 4096, and once those are written the call fails with ENOSPC at 8192.
    const std::size_t length =
        static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), size - offset));
    // Held as the card server holds it.
    std::this_thread::sleep_until(m_timing.finish(CardTiming::Clock::now(), length, true));
    // Checked before the model is asked, so nothing of a faulty write reaches the store.
    if (auto bad = firstFaultySector(m_config.writeErrors, offset, offset + length, m_sectorSize)) {
        return storage::fail(EIO, IoOp::Write, *bad);
    }
    const CardTransfer moved = m_model.write(buffer.data(), length, offset);
    if (moved.error != 0) {
        return storage::fail(moved.error, IoOp::Write, moved.errorAt / m_sectorSize * m_sectorSize);
    }
    if (length < buffer.size()) {
        // Like a block device: the part before the end is written, the rest is refused.
        return storage::fail(ENOSPC, IoOp::Write, size);
    }
    return length;
}

} // namespace quilvorn::testing
