#pragma once

#include "block_device.h"
#include "unique_fd.h"

#include <cstdint>
#include <string>

namespace quilvorn::storage {

// A whole disk (or a disk image file) opened for unbuffered I/O.
// O_DIRECT is asked for; a file system that refuses it (tmpfs) gets a buffered descriptor
// and isDirect() says so.
class RawDevice final : public BlockDevice {
public:
    // Opened for writing, the medium is held exclusively, so that two runs never share it and
    // nothing mounts it meanwhile: a disk with O_EXCL (EBUSY while any of its file systems is
    // mounted or another program holds it), an image file with an exclusive lock (EBUSY while
    // another run holds it). Opened read-only, it is shared.
    static Result<RawDevice> open(const std::string& path, AccessMode mode);

    RawDevice(RawDevice&&) noexcept = default;
    RawDevice& operator=(RawDevice&&) noexcept = default;

    [[nodiscard]] std::uint64_t sizeBytes() const override { return m_sizeBytes; }
    [[nodiscard]] std::uint32_t sectorSize() const override { return m_sectorSize; }
    Result<std::size_t> readAt(std::uint64_t offset, std::span<std::byte> buffer) override;
    Result<std::size_t> writeAt(std::uint64_t offset, std::span<const std::byte> buffer) override;
    Result<std::uint64_t> querySizeBytes() override;

    [[nodiscard]] bool isDirect() const { return m_direct; }
    [[nodiscard]] bool isBlockDevice() const { return m_blockDevice; }
    [[nodiscard]] const std::string& path() const { return m_path; }
    [[nodiscard]] int fd() const { return m_fd.get(); }

private:
    RawDevice() = default;

    UniqueFd m_fd;
    std::string m_path;
    std::uint64_t m_sizeBytes = 0;
    std::uint32_t m_sectorSize = 512;
    bool m_direct = false;
    bool m_blockDevice = false;
};

// Opens path as a RawDevice at every call (exclusive for writing, as RawDevice::open).
DeviceOpener RawDeviceOpener(std::string path);

} // namespace quilvorn::storage
