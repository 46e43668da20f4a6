#pragma once

// Names and clean-up of the test media: every file, mount directory and loop backing file a
// fixture makes is named "quilvorn-test-<pid>-<kind>-XXXXXX" after the process that owns it.
// The sweep removes only what belongs to processes that no longer exist, so it is safe while
// other test programs run.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace quilvorn::testing {

inline constexpr std::string_view kTestMediaPrefix = "quilvorn-test-";

// "quilvorn-test-<our pid>-<kind>-", to which mkstemp/mkdtemp add their six characters.
std::string testMediaStem(std::string_view kind);

// The owner pid of a name (or of a path with such a component), if it is one of ours.
std::optional<pid_t> testMediaOwner(std::string_view path);

struct SweepResult {
    std::vector<std::string> actions; // one line per loop detached, mount or path removed
};

// Detaches loop devices whose backing file is ours, lazily unmounts our FUSE mounts and
// removes our files and directories in the temporary directories, for dead owners only.
SweepResult sweepLeftoverTestMedia();

// The sweep, once per process: run by the fixtures before they make their first medium.
void sweepLeftoverTestMediaOnce();

// The directories the fixtures use and the sweep searches.
std::vector<std::filesystem::path> testMediaDirectories();

} // namespace quilvorn::testing
