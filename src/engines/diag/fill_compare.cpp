/*
 * Checks whether data consists of one byte value by comparing it, piece by piece, with a prebuilt
 * run of that byte. Empty data counts as matching.
 */
#include "fill_compare.h"

#include <algorithm>
#include <cstring>

namespace quilvorn::engines {

namespace {
constexpr std::size_t kRunBytes = 64 * 1024; // stays in the cache next to the data
}

FillCompare::FillCompare(std::uint8_t fill) : m_fill(fill), m_run(kRunBytes, std::byte{fill}) {}

bool FillCompare::allEqual(std::span<const std::byte> data) const {
    while (!data.empty()) {
        const std::size_t n = std::min(data.size(), m_run.size());
        if (std::memcmp(data.data(), m_run.data(), n) != 0) {
            return false;
        }
        data = data.subspan(n);
    }
    return true;
}

std::size_t FillCompare::firstDifference(std::span<const std::byte> data) const {
    std::size_t base = 0;
    while (base < data.size()) {
        const std::size_t n = std::min(data.size() - base, m_run.size());
        if (std::memcmp(data.data() + base, m_run.data(), n) != 0) {
            // memcmp only tells that the piece differs, so this loop finds where: for a difference
            // at 70000, the first 65536 bytes match and i reaches 4464.
            for (std::size_t i = 0; i < n; ++i) {
                if (data[base + i] != std::byte{m_fill}) {
                    return base + i;
                }
            }
        }
        base += n;
    }
    return data.size();
}

} // namespace quilvorn::engines
