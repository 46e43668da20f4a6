#pragma once

#include "storage/mounts.h"

#include <QString>
#include <vector>

namespace quilvorn::gui {

class MainWindow;

// For a question before a raw write: a paragraph naming the mounted file systems of the medium
// that will be unmounted first, one "mount point (type, device)" a line; empty when none is.
QString UnmountNotice(const std::vector<storage::MountedFilesystem>& mounted);

// Clears the medium at drive for a raw write after the user agreed (storage::ClearForRawWrite):
// unmounts its file systems and logs each one that went ("Unmounted <mount point>."). When one
// stays mounted, logs the error "Unable to unmount <mount point>: <reason>. <consequence>" and
// returns false: nothing may be written.
bool UnmountMedium(MainWindow& mainWindow, const QString& drive, const QString& consequence);

} // namespace quilvorn::gui
