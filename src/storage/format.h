#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace quilvorn::storage {

enum class FilesystemKind { Fat32, ExFat };

// The four outcomes the Diagnose page logs.
enum class FormatOutcome { CannotFormat, Canceled, DoneWithErrors, Done };

struct FormatRequest {
    std::string devicePath;
    FilesystemKind kind = FilesystemKind::Fat32;
    std::string label;
};

// Why a label cannot be written (too long, a character the file system refuses), or nullopt.
// FAT keeps 11 ASCII characters; exFAT 11 UTF-16 characters, like the system's own dialog.
std::optional<std::string> ValidateVolumeLabel(FilesystemKind kind, const std::string& label);

// Unmounts the medium and runs mkfs.fat / mkfs.exfat on the whole device (no shell involved);
// a device the process may not write is formatted by the privileged access (device_access.h).
// errorText receives mkfs's own words when it fails.
// toolDirectory: where mkfs is looked for; empty: PATH, then the sbin directories.
FormatOutcome FormatMedium(const FormatRequest& request, std::string* errorText = nullptr,
                           const std::filesystem::path& toolDirectory = {});

} // namespace quilvorn::storage
