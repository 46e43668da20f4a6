#pragma once

// Follows the removable drives as cards and sticks come and go: udev tells of every block
// device that appears, goes or changes (a reader's disk changes when a card goes in or out),
// and the watch compares the drive list with its last look.

#include "drive_list.h"

#include <memory>
#include <string>
#include <tl/expected.hpp>
#include <vector>

namespace quilvorn::storage {

struct DriveEvent {
    enum class Kind { Arrived, Removed };
    Kind kind = Kind::Arrived;
    // A card put into or taken out of a reader that stays: the reader's disk shows the
    // medium's size, or 0 without one.
    bool media = false;
    DriveEntry drive; // as it is now; for a removal, as it was last seen
};

class DriveWatch {
public:
    // Listens before the first look at the drives, so that nothing in between is missed. An
    // error text when udev cannot be listened to.
    static tl::expected<DriveWatch, std::string> start(const SystemRoots& roots = {});
    DriveWatch(DriveWatch&&) noexcept;
    DriveWatch& operator=(DriveWatch&&) noexcept;
    ~DriveWatch();

    // Readable when udev has news: poll it, or hand it to the event loop.
    [[nodiscard]] int fd() const;
    // The removable drives as last seen.
    [[nodiscard]] const std::vector<DriveEntry>& drives() const { return m_drives; }
    // Reads what udev has sent and says what changed since the last look; empty when nothing
    // did. Does not wait.
    std::vector<DriveEvent> takeEvents();

private:
    struct Monitor;
    explicit DriveWatch(std::unique_ptr<Monitor> monitor, SystemRoots roots);

    std::unique_ptr<Monitor> m_monitor;
    SystemRoots m_roots;
    std::vector<DriveEntry> m_drives;
};

// The changes between two looks at the drive list, removals first.
std::vector<DriveEvent> CompareDrives(const std::vector<DriveEntry>& before,
                                      const std::vector<DriveEntry>& after);

} // namespace quilvorn::storage
