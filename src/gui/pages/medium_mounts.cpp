#include "gui/pages/medium_mounts.h"

#include "gui/main_window.h"

#include <algorithm>

namespace quilvorn::gui {

QString UnmountNotice(const std::vector<storage::MountedFilesystem>& mounted) {
    if (mounted.empty()) {
        return {};
    }
    QString notice = QStringLiteral("\n\nThese mounted file systems will be unmounted first:");
    for (const auto& fs : mounted) {
        notice += QStringLiteral("\n%1 (%2, %3)")
                      .arg(QString::fromStdString(fs.mountPoint.string()),
                           QString::fromStdString(fs.fsType), QString::fromStdString(fs.source));
    }
    return notice;
}

bool UnmountMedium(MainWindow& mainWindow, const QString& drive,
                   const std::vector<storage::MountedFilesystem>& mounted,
                   const QString& consequence) {
    const auto unmounted = storage::UnmountAll(drive.toStdString());
    const auto left = storage::MountedFilesystemsOf(drive.toStdString());
    for (const auto& fs : mounted) {
        const bool gone = std::none_of(left.begin(), left.end(), [&](const auto& still) {
            return still.mountPoint == fs.mountPoint;
        });
        if (gone) {
            mainWindow.AddEvent(
                QStringLiteral("Unmounted %1.").arg(QString::fromStdString(fs.mountPoint.string())),
                EVENT_INFO);
        }
    }
    if (unmounted && left.empty()) {
        return true;
    }
    const QString where = left.empty() ? drive : QString::fromStdString(left.back().mountPoint);
    const QString reason = unmounted ? QStringLiteral("still mounted")
                                     : QString::fromStdString(unmounted.error().message());
    mainWindow.AddEvent(
        QStringLiteral("Unable to unmount %1: %2. %3").arg(where, reason, consequence),
        EVENT_ERROR);
    return false;
}

} // namespace quilvorn::gui
