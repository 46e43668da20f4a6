#include "gui/pages/open_error.h"

namespace quilvorn::gui {

QString OpenErrorLine(const QString& drive, const storage::IoError& error) {
    if (!error.reason.empty()) {
        return QString::fromStdString(error.reason) + QLatin1Char('.');
    }
    return QStringLiteral("%1: %2.").arg(drive, QString::fromStdString(error.message()));
}

} // namespace quilvorn::gui
