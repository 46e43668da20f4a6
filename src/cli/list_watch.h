#pragma once

#include "storage/drive_list.h"

namespace quilvorn::cli {

// Reports every drive and card that arrives or goes, one line each (JSON with json), until
// SIGINT, SIGTERM or SIGHUP ends it with 128 + the signal.
int WatchDrives(const storage::SystemRoots& roots, bool json);

} // namespace quilvorn::cli
