#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quilvorn::storage {

// Where enumeration looks: tests point both at a fixture tree.
struct SystemRoots {
    std::filesystem::path sys = "/sys"; // holds block/<name>
    std::filesystem::path dev = "/dev"; // device nodes are dev/<name>
};

// One entry of the drive selector.
struct DriveEntry {
    std::string text;            // what the selector shows
    std::string label;           // vendor and model, or what kind of drive it is
    std::string iconName;        // freedesktop icon theme name
    std::string devicePath;      // whole-disk node, for example /dev/sdb
    std::uint64_t sizeBytes = 0; // 0 for a reader without a card
    std::string name;            // kernel name, for example sdb
    std::string vendor;
    std::string model;
    std::string transport; // "usb", "mmc", ... or empty
};

// The entry of a whole disk's sysfs directory (<sys>/block/<name>), removable or not; nullopt
// for a partition.
std::optional<DriveEntry> ReadDriveEntry(const std::filesystem::path& blockDir,
                                         const SystemRoots& roots, bool physical);

// Removable whole disks in a stable order (by kernel name). physical: entry text is the
// device path instead of the friendly text.
std::vector<DriveEntry> FillDriveList(bool physical, const SystemRoots& roots = {});

// "256.0 MB", "29.7 GB": the size in the program's units (a MB is 1,048,576 bytes, a GB 1024
// MB), with one decimal, as the window's other sizes.
std::string FormatDriveSize(std::uint64_t sizeBytes);

} // namespace quilvorn::storage
