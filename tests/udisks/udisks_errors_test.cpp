// How udisks2's and the system bus's answers reach the user: the errno callers act on and the
// sentence the user reads.

#include "storage/udisks/udisks_errors.h"

#include <cerrno>
#include <gtest/gtest.h>

namespace quilvorn::storage::udisks {
namespace {

// The first three fields are what goes in, the operation and the reply's error name and text; code
// and sentence are what must come out. The device is /dev/sdb in each case.
struct ReplyCase {
    IoOp op;
    const char* errorName;
    const char* message;
    int code;
    const char* sentence;
};

// The cases fall into two groups. A refusal is worded from the operation, the device and the
// cause, and carries EACCES, or ECONNREFUSED when the service is absent. Another failure keeps the
// reply's text, and its errno is found from the ending: "No medium found" gives ENOMEDIUM, while
// "something odd" matches nothing and gives EIO. "target is busy" is not the system's text for
// EBUSY, so there the error name has to decide. With an empty text the error name becomes the
// sentence.
TEST(UDisksErrors, RepliesBecomeAnErrnoAndASentence) {
    const ReplyCase cases[] = {
        {IoOp::Open, "org.freedesktop.DBus.Error.ServiceUnknown", "The name is not activatable",
         ECONNREFUSED, "Raw access to /dev/sdb needs the administrator: udisks2 is not running"},
        {IoOp::Open, "org.freedesktop.UDisks2.Error.NotAuthorizedCanObtain",
         "Not authorized to perform operation", EACCES,
         "Raw access to /dev/sdb needs the administrator: polkit asks for the administrator's "
         "password, and no authentication agent asked for it (not authorized)"},
        {IoOp::Unmount, "org.freedesktop.UDisks2.Error.NotAuthorized",
         "Not authorized to perform operation", EACCES,
         "Unmounting /dev/sdb needs the administrator: polkit does not allow it (not "
         "authorized)"},
        {IoOp::Format, "org.freedesktop.UDisks2.Error.NotAuthorizedDismissed", "Dismissed", EACCES,
         "Formatting /dev/sdb needs the administrator: the password question was dismissed (not "
         "authorized)"},
        {IoOp::Mount, "org.freedesktop.DBus.Error.AccessDenied", "Rejected send message", EACCES,
         "Mounting /dev/sdb needs the administrator: Rejected send message"},
        // Failures that are no refusal keep udisks2's words; the errno comes from their end.
        {IoOp::Open, "org.freedesktop.UDisks2.Error.Failed",
         "Error opening /dev/sdb: Device or resource busy", EBUSY,
         "Error opening /dev/sdb: Device or resource busy"},
        {IoOp::Open, "org.freedesktop.UDisks2.Error.Failed",
         "Error opening /dev/sdb: No medium found", ENOMEDIUM,
         "Error opening /dev/sdb: No medium found"},
        {IoOp::Format, "org.freedesktop.UDisks2.Error.Failed", "mkfs.vfat: something odd", EIO,
         "mkfs.vfat: something odd"},
        {IoOp::Unmount, "org.freedesktop.UDisks2.Error.DeviceBusy", "target is busy", EBUSY,
         "target is busy"},
        {IoOp::Open, "org.example.Unheard", "", EIO, "org.example.Unheard"},
    };
    for (const auto& c : cases) {
        const IoError error = ErrorFromReply({c.op, "/dev/sdb"}, c.errorName, c.message);
        // The message is printed as well, since several cases share the name Failed.
        EXPECT_EQ(error.code, c.code) << c.errorName << " " << c.message;
        EXPECT_EQ(error.op, c.op) << c.errorName;
        EXPECT_EQ(error.message(), c.sentence) << c.errorName;
    }
}

// These two errors are built without a reply from udisks2, yet they open with the same words as a
// refused call, so the user reads one style of sentence. The bus error's own reason is kept in
// brackets.
TEST(UDisksErrors, RefusalsBeforeAnyCallSayWhy) {
    EXPECT_EQ(BusUnreachable({IoOp::Open, "/dev/sdc"}, "No such file or directory").message(),
              "Raw access to /dev/sdc needs the administrator: the system bus cannot be reached "
              "(No such file or directory)");
    const IoError unknown = DeviceUnknown({IoOp::Open, "/dev/sdc"});
    // The errno is checked apart from the sentence because callers act on the code: an unknown
    // device has to differ from a refusal, which is EACCES.
    EXPECT_EQ(unknown.code, ENODEV);
    EXPECT_EQ(unknown.message(),
              "Raw access to /dev/sdc needs the administrator: udisks2 does not know /dev/sdc");
}

} // namespace
} // namespace quilvorn::storage::udisks
