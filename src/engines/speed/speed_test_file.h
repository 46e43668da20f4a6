#pragma once

// The file-mode test file and the checks made before a speed test starts.

#include "storage/mounts.h"

#include <cstddef>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quilvorn::engines {

inline constexpr const char* kSpeedTestFileName = "TMP.DAT";

// The first bytes of every test file this program writes. A "TMP.DAT" that begins with them is
// one that a run could not remove (killed, power lost): it is ours to replace, not the user's.
inline constexpr std::string_view kSpeedTestFileMarker =
    "Quilvorn speed test file: left by a run that could not end; safe to delete.\n";

// Fills a file-mode write buffer (at least as long as the marker): the marker, then bytes that
// are neither blank nor repeating, so that a controller that compresses or skips blank data is
// measured on real work.
void FillSpeedTestFileBuffer(std::span<std::byte> buffer);

// A regular file (not a link) at path that begins with the marker.
bool IsLeftoverSpeedTestFile(const std::filesystem::path& path);

// "TMP.DAT" in the mount point of the first of the medium's mounted file systems; empty when
// none is mounted.
std::filesystem::path SpeedTestFileIn(const std::vector<storage::MountedFilesystem>& mounted);
std::filesystem::path SpeedTestFilePath(const std::string& drive,
                                        const storage::MountRoots& roots = {});

enum class SpeedStartProblem {
    None,
    NoMountedFilesystem, // file mode: nowhere to put the test file
    TestFileExists,      // file mode: "TMP.DAT" is the user's file; the test would destroy it
};

struct SpeedStartCheck {
    SpeedStartProblem problem = SpeedStartProblem::None;
    std::filesystem::path testFile; // file mode: where the test file goes
    std::string message;            // what to tell the user when problem is not None

    [[nodiscard]] bool ok() const { return problem == SpeedStartProblem::None; }
};

// What must hold before SpeedTestThread starts on drive. Direct mode needs nothing of the
// file system.
SpeedStartCheck CheckSpeedTestStart(const std::string& drive, bool direct,
                                    const storage::MountRoots& roots = {});

} // namespace quilvorn::engines
