#include "diag_preflight.h"

#include "engines/diag/diag_texts.h"
#include "engines/promise/promise_open.h"
#include "storage/device_access.h"
#include "storage/geometry.h"
#include "storage/mounts.h"
#include "storage/raw_write_rule.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>

namespace quilvorn::cli {

namespace {

using Kind = DiagOutput::Kind;
namespace fs = std::filesystem;

bool samePath(const fs::path& a, const fs::path& b) {
    std::error_code ec1, ec2;
    const fs::path ca = fs::canonical(a, ec1);
    const fs::path cb = fs::canonical(b, ec2);
    return !ec1 && !ec2 && ca == cb;
}

} // namespace

PreflightResult CheckMedium(const PreflightRequest& request, DiagOutput& output) {
    PreflightResult result;
    struct stat st {};
    if (::stat(request.device.c_str(), &st) != 0) {
        output.log(Kind::Error,
                   "Cannot open " + request.device + ": " + std::strerror(errno) + ".");
        return result;
    }
    if (!S_ISBLK(st.st_mode) && !S_ISREG(st.st_mode)) {
        output.log(Kind::Error, request.device + " is neither a block device nor a disk image.");
        return result;
    }
    // A medium the user may not open is refused with the reason (polkit's answer, a system
    // service that does not run) before any question, not taken for one without geometry.
    if (const auto opened = storage::OpenDevice(request.device, O_RDONLY | O_CLOEXEC); !opened) {
        output.log(Kind::Error,
                   "Cannot open " + request.device + ": " + opened.error().message() + ".");
        return result;
    }

    const storage::DriveEntry* entry = nullptr;
    const auto drives = storage::FillDriveList(false, request.roots);
    for (const auto& drive : drives) {
        if (samePath(drive.devicePath, request.device)) {
            entry = &drive;
            break;
        }
    }
    if (entry == nullptr && !request.allowFixed) {
        output.log(Kind::Error, request.device +
                                    " is not a removable drive; pass --allow-fixed to test it "
                                    "anyway.");
        return result;
    }
    // Asked again after the erase question; here so that nothing is asked about a medium that
    // cannot be tested.
    result.listedEmpty = entry != nullptr && entry->sizeBytes == 0;
    storage::DiskGeometryInfo geometry;
    const engines::DiagMedium medium =
        engines::ReadDiagMedium(request.device, result.listedEmpty, geometry);
    if (medium != engines::DiagMedium::Present) {
        LogMediumRefusal(medium, output);
        return result;
    }
    result.description =
        entry != nullptr
            ? entry->text
            : "not a removable drive, " +
                  storage::FormatDriveSize(storage::QueryAdvertisedBytes(request.device));

    // Checked before the erase question: nothing is asked about a medium that is in use.
    const auto holders = storage::FindMediumHolders(request.device);
    if (holders.busy) {
        output.log(Kind::Error, engines::diag_text::kMediumBusy);
        return result;
    }
    if (!holders.mounted.empty() && !request.unmount) {
        std::string where;
        for (const auto& fs : holders.mounted) {
            where += (where.empty() ? "" : ", ") + fs.mountPoint.string();
        }
        output.log(Kind::Error, request.device + " has mounted file systems (" + where +
                                    "); pass --unmount to unmount them first.");
        return result;
    }
    result.ok = true;
    return result;
}

void LogMediumRefusal(engines::DiagMedium medium, DiagOutput& output) {
    switch (medium) {
    case engines::DiagMedium::NoGeometry:
        output.log(Kind::Error, engines::diag_text::kNoTotalSectors);
        break;
    case engines::DiagMedium::Empty:
        output.log(Kind::Error, engines::diag_text::kNoCardBox);
        output.log(Kind::Warning, engines::diag_text::kEmptyDrive);
        break;
    case engines::DiagMedium::TooSmall:
        output.log(Kind::Error, engines::diag_text::kTooSmall);
        break;
    case engines::DiagMedium::Present:
        break;
    }
}

std::optional<storage::RawDevice> ClearAndOpenForWriting(const std::string& device,
                                                         DiagOutput& output) {
    return engines::ClearAndOpenForWriting(device, [&](bool error, const std::string& line) {
        output.log(error ? Kind::Error : Kind::Info, line);
    });
}

void ReportUnmounted(const engines::DiagStart& start, DiagOutput& output) {
    for (const auto& fs : start.unmounted()) {
        output.log(Kind::Info, "Unmounted " + fs.mountPoint.string() + ".");
    }
}

bool ReportStart(engines::DiagStartStatus status, const engines::DiagStart& start,
                 const char* declined, DiagOutput& output) {
    switch (status) {
    case engines::DiagStartStatus::NoPassToRun:
        output.log(Kind::Error, engines::diag_text::kNoPassToRun);
        return false;
    case engines::DiagStartStatus::Busy:
        output.log(Kind::Error, engines::diag_text::kMediumBusy);
        return false;
    case engines::DiagStartStatus::Declined:
        if (declined != nullptr) {
            output.log(Kind::Warning, declined);
        }
        return false;
    case engines::DiagStartStatus::FormatChosen:
    case engines::DiagStartStatus::NoGeometry:
        LogMediumRefusal(engines::DiagMedium::NoGeometry, output);
        return false;
    case engines::DiagStartStatus::EmptyDrive:
        LogMediumRefusal(engines::DiagMedium::Empty, output);
        return false;
    case engines::DiagStartStatus::TooSmall:
        LogMediumRefusal(engines::DiagMedium::TooSmall, output);
        return false;
    case engines::DiagStartStatus::WriteProtected:
        output.log(Kind::Error, engines::diag_text::kWriteProtected);
        return false;
    case engines::DiagStartStatus::UnmountFailed:
        output.log(Kind::Error, "Unable to unmount " + start.device() + ": " +
                                    start.unmountError().message() + ".");
        return false;
    case engines::DiagStartStatus::OpenFailed: // refused by the system: no format is offered
        output.log(Kind::Error, engines::diag_text::kNoDeviceHandle);
        output.log(Kind::Error, start.device() + ": " + start.openError().message());
        return false;
    case engines::DiagStartStatus::Probing:
    case engines::DiagStartStatus::Ready:
        break;
    }
    return true;
}

} // namespace quilvorn::cli
