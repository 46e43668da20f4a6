#pragma once

#include "storage/mounts.h"
#include "storage/raw_write_rule.h"

#include <QString>
#include <vector>

namespace quilvorn::gui {

class MainWindow;

// The mounted file systems, one "mount point (type, device)" a line, each after a line break.
QString MountedFilesystemLines(const std::vector<storage::MountedFilesystem>& mounted);

// For a question before a raw write: a paragraph naming the mounted file systems of the medium
// that will be unmounted first, one "mount point (type, device)" a line; empty when none is.
QString UnmountNotice(const std::vector<storage::MountedFilesystem>& mounted);

// Clears the medium at drive for a raw write after the user agreed (storage::ClearForRawWrite):
// unmounts its file systems and logs each one that went ("Unmounted <mount point>."), adding it
// to *unmounted when given. When one stays mounted, logs the error "Unable to unmount <mount
// point>: <reason>. <consequence>" and returns false: nothing may be written.
bool UnmountMedium(MainWindow& mainWindow, const QString& drive, const QString& consequence,
                   std::vector<storage::MountedFilesystem>* unmounted = nullptr);

// UnmountMedium's log lines and answer for a clearance asked elsewhere (off the window thread).
bool LogClearance(MainWindow& mainWindow, const QString& drive,
                  const storage::WriteClearance& clearance, const QString& consequence,
                  std::vector<storage::MountedFilesystem>* unmounted = nullptr);

// Mounts what UnmountMedium took off again where it was, in the order it had been mounted,
// and logs each ("Mounted <device> on <mount point> again.") or why it could not be
// ("Unable to mount <device> on <mount point> again: <reason>."). True when all went back.
bool MountMediumAgain(MainWindow& mainWindow,
                      const std::vector<storage::MountedFilesystem>& unmounted);
// MountMediumAgain's log lines and answer for a mount done off the window thread.
bool LogMountedAgain(MainWindow& mainWindow, const std::vector<storage::MountedAgain>& outcomes);

} // namespace quilvorn::gui
