/*
 * Clears away loop devices, mounts and files that test processes left behind when they died.
 * Ownership is carried in the name alone: testMediaStem() writes the process id into it,
 * testMediaOwner() reads it back, and an entry is touched only when that process no longer exists.
 * The sweep goes from users to used: loop devices first, then mounts, then the paths themselves.
 * Steps that fail are skipped, and the ones that succeed are listed in the result.
 */
#include "support/test_media_sweep.h"

#include "storage/unique_fd.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <fcntl.h>
#include <fstream>
#include <linux/loop.h>
#include <mutex>
#include <signal.h>
#include <sstream>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <system_error>
#include <unistd.h>

namespace quilvorn::testing {

namespace {

namespace fs = std::filesystem;

// Signal 0 tests for existence without delivering anything. A refusal for lack of rights means
// that the process is there, so only ESRCH counts as gone.
bool ownerIsGone(pid_t pid) {
    return ::kill(pid, 0) != 0 && errno == ESRCH;
}

bool isLeftover(std::string_view path) {
    const std::optional<pid_t> owner = testMediaOwner(path);
    return owner && ownerIsGone(*owner);
}

std::string readFirstLine(const fs::path& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

// Mount points in /proc/self/mountinfo escape blanks and backslashes as octal (\040).
std::string unescapeMountPath(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // An escape needs three digits after the backslash, and all three must be octal. "\040" is
        // read as 32 and becomes a blank; anything else is copied as it stands.
        if (text[i] == '\\' && i + 3 < text.size()) {
            int value = 0;
            const auto [end, ec] =
                std::from_chars(text.data() + i + 1, text.data() + i + 4, value, 8);
            if (ec == std::errc() && end == text.data() + i + 4) {
                out.push_back(static_cast<char>(value));
                i += 3;
                continue;
            }
        }
        out.push_back(text[i]);
    }
    return out;
}

void detachLeftoverLoops(SweepResult& result) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/sys/block", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind("loop", 0) != 0) {
            continue;
        }
        // A loop device with nothing attached has no such file, which reads as an empty line.
        const std::string backing = readFirstLine(entry.path() / "loop" / "backing_file");
        if (backing.empty() || !isLeftover(backing)) {
            continue;
        }
        storage::UniqueFd fd(::open(("/dev/" + name).c_str(), O_RDONLY | O_CLOEXEC));
        // Detaches now, or when the last opener closes the device.
        if (fd && ::ioctl(fd.get(), LOOP_CLR_FD, 0) == 0) {
            result.actions.push_back("detached /dev/" + name + " from " + backing);
        }
    }
}

void unmountLeftoverMounts(SweepResult& result) {
    std::ifstream mountinfo("/proc/self/mountinfo");
    std::vector<std::string> leftovers;
    for (std::string line; std::getline(mountinfo, line);) {
        // id parent major:minor root mount-point ...
        std::istringstream fields(line);
        std::string id, parent, device, root, mountPoint;
        fields >> id >> parent >> device >> root >> mountPoint;
        const std::string path = unescapeMountPath(mountPoint);
        // The mount point's own last component must carry the prefix. isLeftover() alone would
        // also accept a mount further down inside such a folder.
        if (fs::path(path).filename().string().rfind(kTestMediaPrefix, 0) == 0 &&
            isLeftover(path)) {
            leftovers.push_back(path);
        }
    }
    // Innermost first, should one of ours sit inside another.
    std::sort(leftovers.rbegin(), leftovers.rend());
    for (const std::string& path : leftovers) {
        // Lazy: the loop device over a card file may still hold the file system busy.
        if (::umount2(path.c_str(), MNT_DETACH) == 0) {
            result.actions.push_back("unmounted " + path);
        }
    }
}

void removeLeftoverPaths(SweepResult& result) {
    for (const fs::path& dir : testMediaDirectories()) {
        std::error_code ec;
        // Collected first and removed afterwards, so the folder does not change while it is being
        // listed.
        std::vector<fs::directory_entry> leftovers;
        for (const auto& entry : fs::directory_iterator(dir, ec)) {
            const std::string name = entry.path().filename().string();
            if (name.rfind(kTestMediaPrefix, 0) == 0 && isLeftover(name)) {
                leftovers.push_back(entry);
            }
        }
        for (const fs::directory_entry& entry : leftovers) {
            // The type comes from the directory listing: no stat into a dead mount. A
            // directory that is still a mount point refuses rmdir with EBUSY and stays.
            std::error_code typeError;
            // A symbolic link to a directory is unlinked as a link and its target left alone.
            // rmdir takes empty directories only, so one that still has contents stays.
            const bool isDirectory = entry.is_directory(typeError) && !entry.is_symlink(typeError);
            const int rc =
                isDirectory ? ::rmdir(entry.path().c_str()) : ::unlink(entry.path().c_str());
            if (rc == 0) {
                result.actions.push_back("removed " + entry.path().string());
            }
        }
    }
}

} // namespace

// For process 4711 and kind "card" this is the prefix followed by 4711-card-. The dash after the
// number is required by testMediaOwner().
std::string testMediaStem(std::string_view kind) {
    return std::string(kTestMediaPrefix) + std::to_string(::getpid()) + "-" + std::string(kind) +
           "-";
}

std::optional<pid_t> testMediaOwner(std::string_view path) {
    // The last component that starts with the prefix decides: a card file inside our mount
    // directory is named after the directory.
    std::size_t at = std::string_view::npos;
    for (std::size_t pos = path.find(kTestMediaPrefix); pos != std::string_view::npos;
         pos = path.find(kTestMediaPrefix, pos + 1)) {
        // The prefix counts only at the start of a path component, not in the middle of a name.
        if (pos == 0 || path[pos - 1] == '/') {
            at = pos;
        }
    }
    if (at == std::string_view::npos) {
        return std::nullopt;
    }
    const char* first = path.data() + at + kTestMediaPrefix.size();
    const char* last = path.data() + path.size();
    pid_t pid = 0;
    const auto [end, ec] = std::from_chars(first, last, pid);
    // The number must be positive, fit into pid_t and be followed by a dash. Zero and negative
    // values are refused because kill() would take them for process groups.
    if (ec != std::errc() || end == first || end == last || *end != '-' || pid <= 0) {
        return std::nullopt;
    }
    return pid;
}

std::vector<std::filesystem::path> testMediaDirectories() {
    std::vector<fs::path> dirs = {"/tmp", "/dev/shm"};
    std::error_code ec;
    const fs::path temp = fs::temp_directory_path(ec);
    // A temporary folder set to one of the two fixed ones is not listed twice.
    if (!ec && std::find(dirs.begin(), dirs.end(), temp) == dirs.end()) {
        dirs.push_back(temp);
    }
    return dirs;
}

SweepResult sweepLeftoverTestMedia() {
    SweepResult result;
    // Loops come first because an attached one keeps its backing file in use, and mounts precede
    // paths because a mount point cannot be removed.
    detachLeftoverLoops(result);
    unmountLeftoverMounts(result);
    removeLeftoverPaths(result);
    return result;
}

void sweepLeftoverTestMediaOnce() {
    static std::once_flag once;
    // Callers that arrive during the first sweep wait until it has finished; later ones return at
    // once.
    std::call_once(once, [] { sweepLeftoverTestMedia(); });
}

} // namespace quilvorn::testing
