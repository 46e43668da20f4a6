#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace quilvorn::cli {

// One JSON object on one line. Text from outside (a title, a device path) need not be UTF-8:
// bytes that are not become U+FFFD instead of ending the program after the test has run.
inline std::string JsonLine(const nlohmann::json& object) {
    return object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

} // namespace quilvorn::cli
