#pragma once

#include "diag_output.h"
#include "engines/diag/diag_start.h"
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
// removable drive (or --allow-fixed), it holds a medium whose geometry can be read, no other
// program holds it, and nothing on it is mounted (or --unmount). Failures are logged; nothing
// is changed.
PreflightResult CheckMedium(const PreflightRequest& request, DiagOutput& output);

// After the user's consent: unmounts what is mounted of the medium and opens it for writing,
// exclusively (nothing may mount it while the run writes). Nullopt, said in the output, when
// either fails; nothing was written then.
std::optional<storage::RawDevice> ClearAndOpenForWriting(const std::string& device,
                                                         DiagOutput& output);

// The lines for a medium without geometry, without a card, or too small to test.
void LogMediumRefusal(engines::DiagMedium medium, DiagOutput& output);

// What the shared start (engines::DiagStart) said, in the lines of every command that starts
// through it: after begin(), the file systems it unmounted; after begin() or finish(), why it
// refused the medium. ReportStart is true when status lets the start go on (Probing, Ready).
// declined: the line for a declined question, or null for none.
void ReportUnmounted(const engines::DiagStart& start, DiagOutput& output);
bool ReportStart(engines::DiagStartStatus status, const engines::DiagStart& start,
                 const char* declined, DiagOutput& output);

} // namespace quilvorn::cli
