#pragma once

#include "storage/card_identity.h"
#include "storage/disk_usage.h"
#include "storage/io_error.h"

#include <optional>
#include <string>

namespace quilvorn::gui {

// What the Diagnose page shows of the selected drive: which card it is, how full, and why the
// system will not let us open it. Gathering it opens the medium, which may wait for polkit's
// password dialog (udisks2) or a card that does not answer: it runs off the window thread.
struct DriveInfo {
    std::optional<storage::CardIdentity> identity;
    std::optional<storage::DiskUsage> usage;
    // Asked only when the medium shows no size: a refused card is neither absent nor empty.
    std::optional<storage::IoError> refusal;
};

// mediumBusy and unformattedWhileBusy as GetDiskUsage takes them.
DriveInfo QueryDriveInfo(const std::string& drive, const storage::SystemRoots& roots,
                         bool mediumBusy, int unformattedWhileBusy);

} // namespace quilvorn::gui
