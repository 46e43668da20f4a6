/*
 * Finds a per-user base directory from the environment, with the password database as the fallback
 * for the home folder.
 */
#include "user_dirs.h"

#include <cstdlib>
#include <pwd.h>
#include <unistd.h>
#include <vector>

namespace quilvorn::storage {

std::filesystem::path UserBaseDirectory(const char* xdgVariable,
                                        const std::filesystem::path& underHome) {
    const char* xdg = std::getenv(xdgVariable);
    // The base directory specification ignores relative values.
    if (xdg != nullptr && xdg[0] == '/') {
        // The variable already names the full base directory, so underHome is not appended.
        return xdg;
    }
    const char* home = std::getenv("HOME");
    std::vector<char> scratch(16384);
    passwd entry{};
    passwd* found = nullptr;
    if ((home == nullptr || home[0] != '/') &&
        ::getpwuid_r(::getuid(), &entry, scratch.data(), scratch.size(), &found) == 0 &&
        found != nullptr) {
        // pw_dir points into scratch, which therefore has to live until the path is built.
        home = found->pw_dir;
    }
    if (home == nullptr || home[0] != '/') {
        return {};
    }
    return std::filesystem::path(home) / underHome;
}

} // namespace quilvorn::storage
