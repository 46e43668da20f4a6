#pragma once

// Small readers for sysfs attributes, shared by enumeration, geometry and mounts.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace quilvorn::storage::sysfs {

// The attribute's text without surrounding white space (SCSI pads vendor and model with
// blanks); nullopt when it cannot be read.
std::optional<std::string> readAttribute(const std::filesystem::path& path);

std::optional<std::uint64_t> readNumber(const std::filesystem::path& path);

// A name from firmware (inquiry strings, USB descriptors, a card's name) as printable ASCII
// with one blank between words; empty when it cannot be read.
std::string readLabel(const std::filesystem::path& path);

// "8:16" as a dev file holds it.
std::optional<dev_t> parseDevNumber(const std::string& text);
std::optional<dev_t> readDevNumber(const std::filesystem::path& devFile);

// <sys>/dev/block/M:m resolved to the device's directory, when the kernel knows it.
std::optional<std::filesystem::path> blockDirectoryOf(dev_t device,
                                                      const std::filesystem::path& sys = "/sys");

// The whole disk of a block device number: itself, or the disk that holds a partition.
dev_t wholeDiskOf(dev_t device, const std::filesystem::path& sys = "/sys");

// Device numbers of the partitions listed under a disk's sysfs directory.
std::vector<dev_t> partitionsOf(const std::filesystem::path& diskDirectory);

} // namespace quilvorn::storage::sysfs
