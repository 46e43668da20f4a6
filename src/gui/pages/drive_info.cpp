/*
 * Gathers a card's identity, its disk usage and, when the usage adds up to nothing, the reason
 * access was refused, into one DriveInfo.
 */
#include "gui/pages/drive_info.h"

#include "storage/device_access.h"

namespace quilvorn::gui {

DriveInfo QueryDriveInfo(const std::string& drive, const storage::SystemRoots& roots,
                         bool mediumBusy, int unformattedWhileBusy) {
    DriveInfo info;
    info.identity = storage::ReadCardIdentity(drive, roots);
    info.usage = storage::GetDiskUsage(drive, mediumBusy, unformattedWhileBusy);
    // A missing usage skips this as well, so an unset refusal does not prove the drive opened.
    if (info.usage && info.usage->usedMB + info.usage->freeMB == 0) {
        info.refusal = storage::AccessRefusal(drive);
    }
    return info;
}

} // namespace quilvorn::gui
