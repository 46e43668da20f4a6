#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace quilvorn::engines {

// Compares data against one repeated byte at memory speed: memcmp against a cached run of the
// byte, so the check keeps up with reads at gigabytes per second.
class FillCompare {
public:
    explicit FillCompare(std::uint8_t fill);

    [[nodiscard]] std::uint8_t fill() const { return m_fill; }
    [[nodiscard]] bool allEqual(std::span<const std::byte> data) const;
    // Offset of the first byte that differs, or data.size() when none does.
    [[nodiscard]] std::size_t firstDifference(std::span<const std::byte> data) const;

private:
    std::uint8_t m_fill;
    std::vector<std::byte> m_run;
};

} // namespace quilvorn::engines
