#include "gui/pages/medium_mounts.h"

#include "gui/main_window.h"
#include "storage/raw_write_rule.h"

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

bool UnmountMedium(MainWindow& mainWindow, const QString& drive, const QString& consequence) {
    const auto clearance = storage::ClearForRawWrite(drive.toStdString(), true);
    for (const auto& fs : clearance.unmounted) {
        mainWindow.AddEvent(
            QStringLiteral("Unmounted %1.").arg(QString::fromStdString(fs.mountPoint.string())),
            EVENT_INFO);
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

} // namespace quilvorn::gui
