/*
 * Owns one aligned block of memory and lends it out as a span or a pointer, which stay valid only
 * as long as the buffer keeps the block.
 */
#pragma once

#include <cstddef>
#include <cstdlib>
#include <memory>
#include <span>

namespace quilvorn::storage {

// Move-only, zero-filled buffer aligned for O_DIRECT transfers.
class AlignedBuffer {
public:
    // posix_memalign takes only powers of two that are multiples of a pointer's size.
    static constexpr std::size_t kDefaultAlignment = 4096;

    AlignedBuffer() = default;
    explicit AlignedBuffer(std::size_t sizeBytes, std::size_t alignment = kDefaultAlignment);

    std::span<std::byte> span() { return {m_data.get(), m_size}; }
    [[nodiscard]] std::span<const std::byte> span() const { return {m_data.get(), m_size}; }
    std::byte* data() { return m_data.get(); }
    [[nodiscard]] const std::byte* data() const { return m_data.get(); }
    [[nodiscard]] std::size_t size() const { return m_size; }
    [[nodiscard]] bool empty() const { return m_size == 0; }

private:
    struct Free {
        // Memory from posix_memalign must go back through free, not delete.
        void operator()(std::byte* p) const { std::free(p); }
    };
    std::unique_ptr<std::byte, Free> m_data;
    std::size_t m_size = 0;
};

} // namespace quilvorn::storage
