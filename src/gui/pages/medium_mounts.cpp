/*
 * Turns unmounting and mounting again into message text and event log lines. UnmountMedium and
 * MountMediumAgain do the storage work on the calling thread and pass the outcome on to
 * LogClearance and LogMountedAgain, which also serve a caller that already holds an outcome.
 */
#include "gui/pages/medium_mounts.h"

#include "gui/main_window.h"
#include "storage/device_access.h"
#include "storage/raw_write_rule.h"

namespace quilvorn::gui {

QString MountedFilesystemLines(const std::vector<storage::MountedFilesystem>& mounted) {
    QString lines;
    for (const auto& fs : mounted) {
        // One arg() call with all three strings, so a "%1" inside a mount point is not replaced in
        // turn.
        lines += QStringLiteral("\n%1 (%2, %3)")
                     .arg(QString::fromStdString(fs.mountPoint.string()),
                          QString::fromStdString(fs.fsType), QString::fromStdString(fs.source));
    }
    return lines;
}

// Empty without mounts, so a caller can append it to a question unconditionally.
QString UnmountNotice(const std::vector<storage::MountedFilesystem>& mounted) {
    if (mounted.empty()) {
        return {};
    }
    return QStringLiteral("\n\nThese mounted file systems will be unmounted first:") +
           MountedFilesystemLines(mounted);
}

bool UnmountMedium(MainWindow& mainWindow, const QString& drive, const QString& consequence,
                   std::vector<storage::MountedFilesystem>* unmounted) {
    return LogClearance(mainWindow, drive, storage::ClearForRawWrite(drive.toStdString(), true),
                        consequence, unmounted);
}

bool LogClearance(MainWindow& mainWindow, const QString& drive,
                  const storage::WriteClearance& clearance, const QString& consequence,
                  std::vector<storage::MountedFilesystem>* unmounted) {
    // Logged before the result is looked at: a clearance that failed may still have unmounted some
    // file systems.
    for (const std::string& line : storage::UnmountedLines(clearance)) {
        mainWindow.AddEvent(QString::fromStdString(line), EVENT_INFO);
    }
    // Appended, on failure too, so the list can gather several calls and later go to
    // MountMediumAgain.
    if (unmounted != nullptr) {
        unmounted->insert(unmounted->end(), clearance.unmounted.begin(), clearance.unmounted.end());
    }
    if (clearance.cleared()) {
        return true;
    }
    mainWindow.AddEvent(QString::fromStdString(storage::UnmountFailureLine(
                            clearance, drive.toStdString(), consequence.toStdString())),
                        EVENT_ERROR);
    return false;
}

bool LogMountedAgain(MainWindow& mainWindow, const std::vector<storage::MountedAgain>& outcomes) {
    // One failure makes the result false, but the loop goes on to log each outcome; an empty list
    // gives true.
    bool all = true;
    for (const auto& outcome : outcomes) {
        all = all && outcome.where.has_value();
        mainWindow.AddEvent(QString::fromStdString(outcome.line()),
                            outcome.where ? EVENT_INFO : EVENT_ERROR);
    }
    return all;
}

bool MountMediumAgain(MainWindow& mainWindow,
                      const std::vector<storage::MountedFilesystem>& unmounted) {
    return LogMountedAgain(mainWindow, storage::MountAgain(unmounted));
}

} // namespace quilvorn::gui
