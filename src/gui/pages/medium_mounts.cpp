#include "gui/pages/medium_mounts.h"

#include "gui/main_window.h"
#include "storage/device_access.h"
#include "storage/raw_write_rule.h"

namespace quilvorn::gui {

QString MountedFilesystemLines(const std::vector<storage::MountedFilesystem>& mounted) {
    QString lines;
    for (const auto& fs : mounted) {
        lines += QStringLiteral("\n%1 (%2, %3)")
                     .arg(QString::fromStdString(fs.mountPoint.string()),
                          QString::fromStdString(fs.fsType), QString::fromStdString(fs.source));
    }
    return lines;
}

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
    for (const auto& fs : clearance.unmounted) {
        mainWindow.AddEvent(
            QStringLiteral("Unmounted %1.").arg(QString::fromStdString(fs.mountPoint.string())),
            EVENT_INFO);
        if (unmounted != nullptr) {
            unmounted->push_back(fs);
        }
    }
    if (clearance.cleared()) {
        return true;
    }
    const auto& left = clearance.stillMounted;
    const QString where = left.empty() ? drive : QString::fromStdString(left.back().mountPoint);
    mainWindow.AddEvent(
        QStringLiteral("Unable to unmount %1: %2. %3")
            .arg(where, QString::fromStdString(clearance.error.message()), consequence),
        EVENT_ERROR);
    return false;
}

bool MountMediumAgain(MainWindow& mainWindow,
                      const std::vector<storage::MountedFilesystem>& unmounted) {
    bool all = true;
    std::vector<storage::MountedFilesystem> again;
    for (const auto& fs : unmounted) {
        const QString what = QString::fromStdString(fs.source);
        const QString where = QString::fromStdString(fs.mountPoint.string());
        const auto mounted = storage::MountFilesystem(fs, again);
        if (!mounted) {
            mainWindow.AddEvent(
                QStringLiteral("Unable to mount %1 on %2 again: %3.")
                    .arg(what, where, QString::fromStdString(mounted.error().message())),
                EVENT_ERROR);
            all = false;
            continue;
        }
        mainWindow.AddEvent(QStringLiteral("Mounted %1 on %2 again.")
                                .arg(what, QString::fromStdString(mounted->string())),
                            EVENT_INFO);
        again.push_back(fs);
    }
    return all;
}

} // namespace quilvorn::gui
