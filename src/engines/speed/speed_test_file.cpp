#include "engines/speed/speed_test_file.h"

#include "storage/unique_fd.h"

#include <fcntl.h>
#include <system_error>
#include <unistd.h>

namespace quilvorn::engines {

std::filesystem::path SpeedTestFilePath(const std::string& drive,
                                        const storage::MountRoots& roots) {
    const auto mounted = storage::MountedFilesystemsOf(drive, roots);
    if (mounted.empty()) {
        return {};
    }
    return mounted.front().mountPoint / kSpeedTestFileName;
}

void SyncMountedFilesystems(const std::string& drive, const storage::MountRoots& roots) {
    for (const auto& fs : storage::MountedFilesystemsOf(drive, roots)) {
        storage::UniqueFd dir(::open(fs.mountPoint.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (dir) {
            // Best effort: a file system that cannot be flushed leaves the test as it was.
            (void)::syncfs(dir.get());
        }
    }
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
