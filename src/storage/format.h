#pragma once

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

// Unmounts the medium and runs mkfs.fat / mkfs.exfat on the whole device (no shell involved).
// errorText receives mkfs's own words when it fails.
FormatOutcome FormatMedium(const FormatRequest& request, std::string* errorText = nullptr);

} // namespace quilvorn::storage
