/*
 * Builds a CLI11 check that parses the argument as an integer and words its refusal differently
 * for bad text and for a number outside the limits.
 */
#include "whole_number.h"

#include <charconv>
#include <string>

namespace quilvorn::cli {

CLI::Validator WholeNumber(std::int64_t min, std::int64_t max) {
    const std::string range = std::to_string(min) + " to " + std::to_string(max);
    return CLI::Validator(
        [min, max, range](std::string& input) -> std::string {
            std::int64_t value = 0;
            const char* first = input.data();
            const char* last = first + input.size();
            const auto [end, ec] = std::from_chars(first, last, value);
            // Parsing stops at the first unusable character, so 12x leaves end short of last.
            // Digits too long for 64 bits are consumed whole and reach the range message.
            if (input.empty() || end != last || ec == std::errc::invalid_argument) {
                return input + " is not a whole number (" + range + ")";
            }
            if (ec == std::errc::result_out_of_range || value < min || value > max) {
                return "Value " + input + " not in range " + range;
            }
            return {};
        },
        "INT in " + range);
}

} // namespace quilvorn::cli
