#include "diag_preflight.h"

#include "engines/diag/diag_texts.h"
#include "engines/promise/promise_open.h"
#include "storage/device_access.h"
#include "storage/geometry.h"
#include "storage/mounts.h"
#include "storage/raw_write_rule.h"
#include "storage/unique_fd.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <linux/fs.h>
#include <sys/ioctl.h>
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

// What the kernel says the medium holds, for the confirmation text.
std::uint64_t reportedSize(const std::string& device, const struct stat& st) {
    if (S_ISREG(st.st_mode)) {
        return static_cast<std::uint64_t>(st.st_size);
    }
    const auto fd = storage::OpenDevice(device, O_RDONLY | O_CLOEXEC);
    std::uint64_t size = 0;
    if (!fd || ::ioctl(fd->get(), BLKGETSIZE64, &size) != 0) {
        return 0;
    }
    return size;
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
    result.description = entry != nullptr
                             ? entry->text
                             : "not a removable drive, " +
                                   storage::FormatDriveSize(reportedSize(request.device, st));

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

} // namespace quilvorn::cli
