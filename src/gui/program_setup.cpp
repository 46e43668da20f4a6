#include "gui/program_setup.h"

#include "quilvorn_version.h"
#include "storage/udisks/udisks_access.h"

#include <QApplication>
#include <QIcon>

namespace quilvorn::gui {

void SetUpApplication() {
    QApplication::setOrganizationName(QStringLiteral("Quilvorn"));
    QApplication::setApplicationVersion(QStringLiteral(QUILVORN_VERSION));
    QApplication::setDesktopFileName(QStringLiteral("quilvorn"));
    // Outside a desktop session Qt knows no icon theme; the drive icons come from Adwaita then.
    if (QIcon::themeName().isEmpty() || QIcon::themeName() == QLatin1String("hicolor")) {
        QIcon::setFallbackThemeName(QStringLiteral("Adwaita"));
    }
    // A desktop user reaches the media through udisks2; polkit asks through the desktop's
    // authentication agent.
    storage::SetPrivilegedAccess(std::make_shared<storage::udisks::UDisksAccess>());
    qAddPostRoutine([] { storage::SetPrivilegedAccess(nullptr); });
}

} // namespace quilvorn::gui
