/*
 * Picks the place for the file-mode test file and tells the program's own leftovers from a user's
 * file. The marker stamped at the head of a write buffer is what the start check later looks for
 * in a file already there, so writer and checker rely on the same constant. The check takes the
 * path from the mounted file systems and only reads; it creates and removes nothing.
 */
#include "engines/speed/speed_test_file.h"

#include "storage/unique_fd.h"

#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace quilvorn::engines {

void FillSpeedTestFileBuffer(std::span<std::byte> buffer) {
    // A xorshift generator: a nonzero state never turns zero, so the seed must not be 0. The seed
    // is fixed, so equal buffer sizes get equal contents.
    std::uint32_t x = 0x2545F491u;
    for (auto& b : buffer) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<std::byte>(x);
    }
    // Stamped last, over the generated bytes, or the loop would wipe it out.
    std::memcpy(buffer.data(), kSpeedTestFileMarker.data(),
                std::min(buffer.size(), kSpeedTestFileMarker.size()));
}

bool IsLeftoverSpeedTestFile(const std::filesystem::path& path) {
    // No link followed, and nothing but a regular file read: a FIFO would block the start.
    storage::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    // The type is checked on the open descriptor, so the file judged is the one read below.
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return false;
    }
    std::string head(kSpeedTestFileMarker.size(), '\0');
    // A file shorter than the marker gives a short count and so is taken for the user's.
    const ssize_t got = ::pread(fd.get(), head.data(), head.size(), 0);
    return got == static_cast<ssize_t>(head.size()) && head == kSpeedTestFileMarker;
}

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
    // A link of that name, dangling or not, is the user's too; one that a run of ours left is
    // replaced.
    std::error_code ec;
    if (std::filesystem::exists(std::filesystem::symlink_status(check.testFile, ec)) &&
        !IsLeftoverSpeedTestFile(check.testFile)) {
        check.problem = SpeedStartProblem::TestFileExists;
        check.message = check.testFile.string() +
                        " already exists. The speed test uses this name for its test file and "
                        "would overwrite and delete it: move or rename the file, then start again.";
    }
    return check;
}

} // namespace quilvorn::engines
