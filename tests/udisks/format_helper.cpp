// quilvorn-format-helper: formats a medium through the storage layer as the program would, with
// udisks2 as the way to a device the user may not open; the tests run it as a desktop user.
//
//   quilvorn-format-helper DEVICE fat32|exfat [LABEL]
//
// Prints the outcome and the reason; exits 0 when the format is done, 1 otherwise.

#include "storage/format.h"
#include "storage/udisks/udisks_access.h"

#include <cstdio>
#include <string>
#include <string_view>

int main(int argc, char** argv) {
    using namespace quilvorn::storage;
    if (argc < 3 || argc > 4) {
        std::fprintf(stderr, "usage: quilvorn-format-helper DEVICE fat32|exfat [LABEL]\n");
        return 2;
    }
    const udisks::InstalledUDisksAccess access;
    FormatRequest request;
    request.devicePath = argv[1];
    request.kind =
        std::string_view(argv[2]) == "exfat" ? FilesystemKind::ExFat : FilesystemKind::Fat32;
    request.label = argc == 4 ? argv[3] : "";
    std::string errorText;
    const FormatOutcome outcome = FormatMedium(request, &errorText);
    const char* names[] = {"cannot format", "canceled", "done with errors", "done"};
    std::printf("%s\n%s\n", names[static_cast<int>(outcome)], errorText.c_str());
    return outcome == FormatOutcome::Done ? 0 : 1;
}
