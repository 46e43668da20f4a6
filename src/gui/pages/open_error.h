#pragma once

#include "storage/io_error.h"

#include <QString>

namespace quilvorn::gui {

// The event log's line for a failed open: a refusal by the system in its own words ("Raw
// access to /dev/sdb needs the administrator: udisks2 is not running."), else the device and
// the errno text ("/dev/sdb: No medium found.").
QString OpenErrorLine(const QString& drive, const storage::IoError& error);

// What the Diagnose page shows for a drive the system will not let the program open.
inline constexpr const char* kNoAccessBar = "No Access";
inline constexpr const char* kNoAccessText = "No access to the card, see the event log";

} // namespace quilvorn::gui
