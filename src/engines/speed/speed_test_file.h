#pragma once

// The file-mode test file and the checks made before a speed test starts.

#include "storage/mounts.h"

#include <filesystem>
#include <string>
#include <vector>

namespace quilvorn::engines {

inline constexpr const char* kSpeedTestFileName = "TMP.DAT";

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

    bool ok() const { return problem == SpeedStartProblem::None; }
};

// What must hold before SpeedTestThread starts on drive. Direct mode needs nothing of the
// file system.
SpeedStartCheck CheckSpeedTestStart(const std::string& drive, bool direct,
                                    const storage::MountRoots& roots = {});

} // namespace quilvorn::engines
