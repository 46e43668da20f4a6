/*
 * Hands the device and error to engines::FormatOpenErrorLine, converting between QString and
 * std::string around the call.
 */
#include "gui/pages/open_error.h"

#include "engines/diag/diag_texts.h"

namespace quilvorn::gui {

QString OpenErrorLine(const QString& drive, const storage::IoError& error) {
    return QString::fromStdString(engines::FormatOpenErrorLine(drive.toStdString(), error));
}

} // namespace quilvorn::gui
