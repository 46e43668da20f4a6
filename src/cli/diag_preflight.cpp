/*
 * Decides whether a diagnosis may start on a device, and opens a device for writing on request.
 * CheckMedium goes from cheap tests to specific ones: the path exists, is a block device or a
 * regular file, can be opened, is a listed drive or explicitly allowed, passes the engine's check
 * and has no mounts in the way. The first failure is logged and ends the check, and ok is set only
 * after the last test.
 */
#include "diag_preflight.h"

#include "engines/diag/diag_operation.h"
#include "engines/promise/promise_open.h"
#include "storage/device_access.h"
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

// Compares resolved paths, so a symbolic link such as /dev/disk/by-id/x matches the /dev/sdb it
// points to. If either path cannot be resolved the answer is false, and the error codes keep
// canonical from throwing.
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
    // stat follows symbolic links, so a link is judged by its target.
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

    // Points into drives, which must stay alive and unchanged as long as entry is used; it stays
    // null for a medium that is not listed, such as an image file.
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
    // The checks every start makes, by the same rule (asked again by a start after the erase
    // question); here so that nothing is asked about a medium that cannot be tested.
    result.listedEmpty = entry != nullptr && entry->sizeBytes == 0;
    const engines::DiagMediumCheck check =
        engines::CheckDiagMedium(request.device, result.listedEmpty);
    if (check.refusal) {
        for (const auto& line : engines::DescribeMediumRefusal(*check.refusal).lines) {
            output.log(line);
        }
        return result;
    }
    result.description =
        entry != nullptr
            ? entry->text
            : "not a removable drive, " +
                  storage::FormatDriveSize(storage::QueryAdvertisedBytes(request.device));

    const auto& holders = check.holders;
    // With unmount set, mounted file systems do not stop the check. Otherwise the message names
    // them all, for example "/media/a, /media/b".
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

// Passes the engine's messages on to output, as errors or as information according to the flag
// that comes with each.
std::optional<storage::RawDevice> ClearAndOpenForWriting(const std::string& device,
                                                         DiagOutput& output) {
    return engines::ClearAndOpenForWriting(device, [&](bool error, const std::string& line) {
        output.log(error ? Kind::Error : Kind::Info, line);
    });
}

} // namespace quilvorn::cli
