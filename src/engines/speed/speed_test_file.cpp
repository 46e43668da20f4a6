#include "engines/speed/speed_test_file.h"

#include <system_error>

namespace quilvorn::engines {

std::filesystem::path SpeedTestFileIn(const std::vector<storage::MountedFilesystem>& mounted) {
    if (mounted.empty()) {
        return {};
    }
    return mounted.front().mountPoint / kSpeedTestFileName;
}

std::filesystem::path SpeedTestFilePath(const std::string& drive,
                                        const storage::MountRoots& roots) {
    return SpeedTestFileIn(storage::MountedFilesystemsOf(drive, roots));
}

SpeedStartCheck CheckSpeedTestStart(const std::string& drive, bool direct,
                                    const storage::MountRoots& roots) {
    SpeedStartCheck check;
    if (direct) {
        return check;
    }
    check.testFile = SpeedTestFilePath(drive, roots);
    if (check.testFile.empty()) {
        check.problem = SpeedStartProblem::NoMountedFilesystem;
        check.message = "No file system of " + drive +
                        " is mounted: the file-mode test writes its test file there. Mount the "
                        "medium, or test it with direct access.";
        return check;
    }
    // A link of that name, dangling or not, is the user's too.
    std::error_code ec;
    if (std::filesystem::exists(std::filesystem::symlink_status(check.testFile, ec))) {
        check.problem = SpeedStartProblem::TestFileExists;
        check.message = check.testFile.string() +
                        " already exists. The speed test uses this name for its test file and "
                        "would overwrite and delete it: move or rename the file, then start again.";
    }
    return check;
}

} // namespace quilvorn::engines
