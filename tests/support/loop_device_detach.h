#pragma once

#include <chrono>
#include <filesystem>
#include <string>

namespace quilvorn::testing {

// Waits until the loop device no longer has this backing file; false on timeout (someone
// still holds the device open).
bool waitUntilLoopDetached(const std::string& devicePath, const std::filesystem::path& backingFile,
                           std::chrono::milliseconds timeout);

} // namespace quilvorn::testing
