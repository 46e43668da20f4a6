#pragma once

#include "block_device.h"
#include "unique_fd.h"

#include <filesystem>

namespace quilvorn::storage {

enum class FileAccess {
    ReadExisting,
    CreateNew, // write only; never takes a file that exists (EEXIST): that one is someone else's
};

// A file on a mounted file system, moved like a device through the open rule and the transfer
// loop of direct_io.h. Unlike an image file opened as a RawDevice it grows as it is written.
class UnbufferedFile final : public BlockDevice {
public:
    static Result<UnbufferedFile> open(const std::filesystem::path& path, FileAccess access);

    UnbufferedFile(UnbufferedFile&&) noexcept = default;
    UnbufferedFile& operator=(UnbufferedFile&&) noexcept = default;

    [[nodiscard]] std::uint64_t
    sizeBytes() const override; // the file's length now; 0 when it cannot be read
    [[nodiscard]] std::uint32_t sectorSize() const override { return 512; }
    Result<std::size_t> readAt(std::uint64_t offset, std::span<std::byte> buffer) override;
    Result<std::size_t> writeAt(std::uint64_t offset, std::span<const std::byte> buffer) override;

    [[nodiscard]] bool isDirect() const { return m_direct; }

private:
    UnbufferedFile() = default;

    UniqueFd m_fd;
    bool m_direct = false;
};

} // namespace quilvorn::storage
