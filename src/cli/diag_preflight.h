#pragma once

#include "diag_output.h"
#include "storage/drive_list.h"
#include "storage/raw_device.h"

#include <optional>
#include <string>

namespace quilvorn::cli {

struct PreflightRequest {
    std::string device;
    storage::SystemRoots roots; // where the drive list is read from
    bool allowFixed = false;    // accept a device that is not a removable drive
    bool unmount = false;       // unmount mounted file systems instead of refusing
};

struct PreflightResult {
    bool ok = false;
    std::string description;  // model and size, for the erase confirmation
    bool listedEmpty = false; // the drive list shows the reader without a medium
};

// Everything that must hold before a destructive run may be offered: the device exists, it is a
// removable drive (or --allow-fixed), the checks of every start (engines::CheckDiagMedium: not
// busy, a medium whose geometry can be read), and nothing on it is mounted (or --unmount). Failures
// are logged; nothing is changed.
PreflightResult CheckMedium(const PreflightRequest& request, DiagOutput& output);

// After the user's consent: unmounts what is mounted of the medium and opens it for writing,
// exclusively (nothing may mount it while the run writes). Nullopt, said in the output, when
// either fails; nothing was written then.
std::optional<storage::RawDevice> ClearAndOpenForWriting(const std::string& device,
                                                         DiagOutput& output);

} // namespace quilvorn::cli
