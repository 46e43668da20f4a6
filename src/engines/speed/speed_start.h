#pragma once

// The start of a speed test, the same for the Speed page and `quilvorn-cli speed`:
//
//   the node (a disk or an image) → its size (a card there, the system lets us open it) → busy
//   → file mode: a mounted file system for the test file (none at all: a format is offered)
//   and a name for it that is no file of the user's → the unmount question (what is mounted)
//   → direct mode: the unmount now; file mode: after the packet test, by the front end
//   (storage::ClearForRawWrite, said with kSpeedRangeNotRun when one stays)
//
// look() and clear() may wait for the system (udisks2 behind polkit's password dialog, a card
// that does not answer): a window runs them off its thread and asks the question between them.
// The start's refusals are said in the same words by every front end (endText).

#include "engines/speed/speed_engine.h"
#include "storage/io_error.h"
#include "storage/mounts.h"
#include "storage/raw_write_rule.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quilvorn::engines {

inline constexpr const char* kSpeedNoCard =
    "No flash card was inserted into card reader, please insert one and try again.";
// After UnmountFailureLine in the log: the direct-mode start, and the full range test.
inline constexpr const char* kSpeedNotStarted = "The test was not started.";
inline constexpr const char* kSpeedRangeNotRun = "The full range test was not run.";

enum class SpeedStartStatus {
    NotAMedium,    // the node is no disk or image, or it cannot be opened: openError says why
    NoCard,        // the reader holds no card (its size is 0, or it answers ENOMEDIUM)
    Busy,          // another program or run holds the medium: nothing asked
    NoFileSystem,  // file mode: no file system mounted for the test file (message says so)
    TestFileTaken, // file mode: "TMP.DAT" is the user's (message says so)
    Declined,      // the unmount question, or the format offered, was declined
    FormatChosen,  // file mode on a medium without any file system: the user chose a format
    UnmountFailed, // direct mode: a file system stayed mounted; nothing was written
    Ready,         // the worker may start
};

enum class SpeedStartQuestion {
    None,
    OfferFormat,    // file mode, and the medium has no file system at all
    ConfirmUnmount, // file systems are mounted: unmounted for the raw writes, mounted again after
};

struct SpeedStartLook {
    std::optional<SpeedStartStatus> end;
    SpeedStartQuestion question = SpeedStartQuestion::None;
};

// The start's end after the user answered question; none when it goes on to clear().
std::optional<SpeedStartStatus> SpeedStartAnswered(SpeedStartQuestion question, bool yes);

class SpeedStart {
public:
    SpeedStart(std::string device, bool direct, storage::MountRoots roots = {});

    // Every check before anything is asked or changed.
    SpeedStartLook look();
    // After look() and a yes (or no question): direct mode unmounts what is mounted. Ready or
    // UnmountFailed.
    SpeedStartStatus clear();

    // What a front end says of a start that ended with status before any question of its own:
    // the box and log text; empty for Declined, FormatChosen and Ready.
    [[nodiscard]] std::string endText(SpeedStartStatus status) const;

    [[nodiscard]] const std::string& device() const { return m_device; }
    [[nodiscard]] bool direct() const { return m_direct; }
    // After look(): the size the full range test covers, and what is mounted of the medium.
    [[nodiscard]] const SpeedRange& range() const { return m_range; }
    [[nodiscard]] const std::vector<storage::MountedFilesystem>& mounted() const {
        return m_mounted;
    }
    // File mode, after look(): where the test file goes.
    [[nodiscard]] const std::filesystem::path& testFile() const { return m_testFile; }
    [[nodiscard]] const storage::IoError& openError() const { return m_openError; }
    // After clear(): what it unmounted (to be mounted again after the test) and how it went.
    [[nodiscard]] const storage::WriteClearance& clearance() const { return m_clearance; }

    // Puts the start's device, mode and range into params.
    void fill(SpeedTestParams& params) const;

private:
    std::string m_device;
    bool m_direct;
    storage::MountRoots m_roots;
    SpeedRange m_range;
    std::vector<storage::MountedFilesystem> m_mounted;
    std::filesystem::path m_testFile;
    std::string m_message; // NoFileSystem, TestFileTaken
    storage::IoError m_openError;
    storage::WriteClearance m_clearance;
};

} // namespace quilvorn::engines
