#pragma once

#include "io_error.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>

namespace quilvorn::storage {

// What the engines see of a medium: its size and whole-sector transfers at absolute offsets.
// Offsets and lengths are multiples of sectorSize(); buffers come from AlignedBuffer.
// A transfer returns the bytes moved (short only at the end of the medium) or the errno.
class BlockDevice {
public:
    virtual ~BlockDevice() = default;

    [[nodiscard]] virtual std::uint64_t sizeBytes() const = 0;
    [[nodiscard]] virtual std::uint32_t sectorSize() const = 0;
    virtual Result<std::size_t> readAt(std::uint64_t offset, std::span<std::byte> buffer) = 0;
    virtual Result<std::size_t> writeAt(std::uint64_t offset,
                                        std::span<const std::byte> buffer) = 0;
    // The size the medium reports now, asked afresh: a card pulled from its reader reports 0
    // (or the query fails) while sizeBytes() still gives the size at the open.
    virtual Result<std::uint64_t> querySizeBytes() { return sizeBytes(); }
};

// A device that hands every call on to another one it does not own; wrappers override only
// what they add (counting writes, refusing them, holding a device open across passes).
class ForwardingDevice : public BlockDevice {
public:
    explicit ForwardingDevice(BlockDevice& device) : m_device(device) {}

    [[nodiscard]] std::uint64_t sizeBytes() const override { return m_device.sizeBytes(); }
    [[nodiscard]] std::uint32_t sectorSize() const override { return m_device.sectorSize(); }
    Result<std::size_t> readAt(std::uint64_t offset, std::span<std::byte> buffer) override {
        return m_device.readAt(offset, buffer);
    }
    Result<std::size_t> writeAt(std::uint64_t offset, std::span<const std::byte> buffer) override {
        return m_device.writeAt(offset, buffer);
    }
    Result<std::uint64_t> querySizeBytes() override { return m_device.querySizeBytes(); }

private:
    BlockDevice& m_device;
};

enum class AccessMode { ReadOnly, ReadWrite };

// For callers that open the medium more than once (a speed test opens it for every pass): each
// call opens it afresh. The program opens a device path (RawDeviceOpener); tests hand over a
// device in memory.
using DeviceOpener = std::function<Result<std::unique_ptr<BlockDevice>>(AccessMode mode)>;

} // namespace quilvorn::storage
