#pragma once

#include <cstdint>

namespace quilvorn::storage {

// Cards are tested, placed and reported in binary megabytes.
inline constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;

} // namespace quilvorn::storage
