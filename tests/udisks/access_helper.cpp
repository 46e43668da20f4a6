// quilvorn-access-helper: formats a medium, or unmounts its file systems and mounts them again,
// through the storage layer as the program does, with udisks2 as the way to a device the user
// may not touch; the tests run it as a desktop user (and as root).
//
//   quilvorn-access-helper format DEVICE fat32|exfat [LABEL]
//   quilvorn-access-helper remount DEVICE
//
// format prints the outcome and the reason; remount prints each new mount point. Exit status
// 0 when all went well, 1 otherwise, 2 for bad arguments.

#include "storage/device_access.h"
#include "storage/format.h"
#include "storage/udisks/udisks_access.h"

#include <cstdio>
#include <string>
#include <string_view>

namespace {

using namespace quilvorn::storage;

int format(int argc, char** argv) {
    FormatRequest request;
    request.devicePath = argv[2];
    request.kind =
        std::string_view(argv[3]) == "exfat" ? FilesystemKind::ExFat : FilesystemKind::Fat32;
    request.label = argc == 5 ? argv[4] : "";
    std::string errorText;
    const FormatOutcome outcome = FormatMedium(request, &errorText);
    const char* names[] = {"cannot format", "canceled", "done with errors", "done"};
    std::printf("%s\n%s\n", names[static_cast<int>(outcome)], errorText.c_str());
    return outcome == FormatOutcome::Done ? 0 : 1;
}

int remount(const std::string& device) {
    const auto mounted = MountedFilesystemsOf(device);
    if (auto unmounted = UnmountAll(device); !unmounted) {
        std::printf("unmount: %s\n", unmounted.error().message().c_str());
        return 1;
    }
    int status = 0;
    for (const auto& filesystem : mounted) {
        const auto where = MountFilesystem(filesystem);
        if (where) {
            std::printf("mounted %s\n", where->c_str());
        } else {
            std::printf("mount: %s\n", where.error().message().c_str());
            status = 1;
        }
    }
    return status;
}

} // namespace

int main(int argc, char** argv) {
    const std::string_view verb = argc > 1 ? argv[1] : "";
    const bool formatting = verb == "format" && (argc == 4 || argc == 5);
    if (!formatting && !(verb == "remount" && argc == 3)) {
        std::fprintf(stderr, "usage: quilvorn-access-helper format DEVICE fat32|exfat [LABEL]\n"
                             "       quilvorn-access-helper remount DEVICE\n");
        return 2;
    }
    const udisks::InstalledUDisksAccess access;
    return formatting ? format(argc, argv) : remount(argv[2]);
}
