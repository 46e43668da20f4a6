/*
 * Checks in turn for root, the loop and FUSE device nodes and the fusermount3 program, and names
 * the first one that is lacking; an empty string means that none is.
 */
#include "support/simulated_media.h"

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <unistd.h>

namespace quilvorn::testing {

namespace {

bool onPath(const std::string& program) {
    const char* path = std::getenv("PATH");
    // An unset PATH falls back to the usual system directories.
    std::istringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
    for (std::string dir; std::getline(dirs, dir, ':');) {
        // Empty PATH entries are skipped, not taken as the current directory.
        if (!dir.empty() && ::access((std::filesystem::path(dir) / program).c_str(), X_OK) == 0) {
            return true;
        }
    }
    return false;
}

} // namespace

std::string deviceFixturesUnavailableReason() {
    if (::geteuid() != 0) {
        return "device fixtures need root (loop devices, FUSE mounts)";
    }
    if (::access("/dev/loop-control", R_OK | W_OK) != 0) {
        return "no usable /dev/loop-control (is the loop module loaded?)";
    }
    if (::access("/dev/fuse", R_OK | W_OK) != 0) {
        return "no usable /dev/fuse (is the fuse module loaded?)";
    }
    if (!onPath("fusermount3")) {
        return "fusermount3 not found (package fuse3)";
    }
    return {};
}

} // namespace quilvorn::testing
