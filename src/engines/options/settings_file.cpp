/*
 * Reads text files by path and tells an absent file from something else in its place, so a caller
 * that got no text knows whether it may write a new file there.
 */
#include "settings_file.h"

#include "storage/unique_fd.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quilvorn::engines {

namespace {
constexpr std::size_t kMaxSettingsBytes = 1 << 20;
}

std::optional<std::string> ReadSettingsFile(const std::filesystem::path& path) {
    // O_NONBLOCK: opening a FIFO without a writer would wait for one.
    storage::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return std::nullopt;
    }
    std::string text;
    char chunk[4096];
    while (text.size() < kMaxSettingsBytes) {
        const ssize_t got = ::read(fd.get(), chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            return std::nullopt;
        }
        if (got == 0) {
            break;
        }
        text.append(chunk, static_cast<std::size_t>(got));
    }
    // The last read can overshoot: one byte short of the limit, a full chunk adds 4096 and leaves
    // 4095 too many.
    if (text.size() > kMaxSettingsBytes) {
        text.resize(kMaxSettingsBytes);
    }
    return text;
}

bool IsNoSettingsFile(const std::filesystem::path& path) {
    std::error_code ec;
    const auto status = std::filesystem::status(path, ec);
    // A path with nothing there and one that cannot be examined both give false.
    return !ec && std::filesystem::exists(status) && !std::filesystem::is_regular_file(status);
}

} // namespace quilvorn::engines
