#pragma once

// One run per medium. A run that must share the medium with its mounted file systems for a
// while (the file-mode speed test writes its test file there before it writes the raw medium)
// cannot hold the disk with an exclusive open meanwhile; it claims the medium instead, from
// its start to its end, with an exclusive lock on the device node. FindMediumHolders
// (raw_write_rule.h) counts a claimed medium as held by another program, so every other run
// (another speed test, a diagnosis, a capacity check) is refused before it starts.

#include "io_error.h"
#include "unique_fd.h"

#include <chrono>
#include <string>

namespace quilvorn::storage {

class MediumClaim {
public:
    MediumClaim() = default; // claims nothing
    explicit MediumClaim(UniqueFd fd) : m_fd(std::move(fd)) {}

    [[nodiscard]] bool holds() const { return m_fd.valid(); }

private:
    UniqueFd m_fd;
};

// How long a claim waits for a shared lock (udev's, while it probes the device) to go.
inline constexpr std::chrono::milliseconds kSharedLockPatience{3000};

// Claims the block device at devicePath; EBUSY when another run claimed it, or a shared lock
// stayed longer than kSharedLockPatience. What is no block
// device, or a node the process may not open (it asks the system for each open then), is not
// claimed: an image file is held by RawDevice's own lock, and the open that follows says what
// is wrong with the rest.
Result<MediumClaim> ClaimMedium(const std::string& devicePath);

// Another run claimed the medium at devicePath.
bool MediumClaimedElsewhere(const std::string& devicePath);

} // namespace quilvorn::storage
