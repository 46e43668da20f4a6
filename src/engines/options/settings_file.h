#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace quilvorn::engines {

// The text of a settings file (OPTIONS.INI, PATTERNS.TXT), at most its first 1 MiB. Only a
// regular file (or a link to one) is read: a FIFO or a device at that name would block the
// start-up or never end; nothing when it is missing, unreadable or no regular file.
std::optional<std::string> ReadSettingsFile(const std::filesystem::path& path);

// Something is at path that is no regular file (a FIFO, a device, a directory).
bool IsNoSettingsFile(const std::filesystem::path& path);

} // namespace quilvorn::engines
