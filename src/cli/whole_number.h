#pragma once

#include <CLI/CLI.hpp>
#include <cstdint>

namespace quilvorn::cli {

// Accepts a whole number from min to max. Text that is no number is named as such, not as a
// number out of range.
CLI::Validator WholeNumber(std::int64_t min, std::int64_t max);

} // namespace quilvorn::cli
