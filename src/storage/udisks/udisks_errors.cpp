/*
 * Turns D-Bus error names and messages into an IoError with an errno and a text for the user.
 * ErrorFromReply tries the table of refusals first, then three udisks2 errors with a fixed code,
 * and at last guesses the errno from the message's ending. Refusals are worded by way of
 * NeedsAdministrator, the rest keep the service's own words.
 */
#include "storage/udisks/udisks_errors.h"

#include <cerrno>
#include <cstring>
#include <string_view>

namespace quilvorn::storage::udisks {

namespace {

bool endsWith(std::string_view text, std::string_view tail) {
    // The size check comes first because the subtraction would wrap for a tail longer than the
    // text.
    return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

// udisks2 ends many messages with strerror's text ("Error opening /dev/sdb: Device or resource
// busy"); the errno it stands for lets callers tell a busy card from a failing one.
int errnoFromText(const std::string& message) {
    // Tries each code's text in turn, lowest first: "Error opening /dev/sdb: Device or resource
    // busy" ends in ": " plus the text of EBUSY, so EBUSY is returned. The colon keeps a text from
    // matching the end of a longer phrase. A message without a match counts as EIO.
    for (int code = 1; code < 134; ++code) {
        const char* text = std::strerror(code);
        if (text != nullptr && endsWith(message, std::string(": ") + text)) {
            return code;
        }
    }
    return EIO;
}

IoError refusal(const Request& request, int code, const std::string& why) {
    return IoError{code, 0, request.op, NeedsAdministrator(request) + ": " + why};
}

} // namespace

std::string NeedsAdministrator(const Request& request) {
    switch (request.op) {
    case IoOp::Unmount:
        return "Unmounting " + request.device + " needs the administrator";
    case IoOp::Mount:
        return "Mounting " + request.device + " needs the administrator";
    case IoOp::Format:
        return "Formatting " + request.device + " needs the administrator";
    default:
        return "Raw access to " + request.device + " needs the administrator";
    }
}

IoError ErrorFromReply(const Request& request, const std::string& errorName,
                       const std::string& message) {
    struct Known {
        std::string_view name;
        int code;
        std::string_view why; // empty: udisks2's own message says it
    };
    static constexpr Known kKnown[] = {
        {"org.freedesktop.DBus.Error.ServiceUnknown", ECONNREFUSED, "udisks2 is not running"},
        {"org.freedesktop.DBus.Error.NameHasNoOwner", ECONNREFUSED, "udisks2 is not running"},
        {"org.freedesktop.DBus.Error.NoReply", ETIMEDOUT, "udisks2 did not answer"},
        {"org.freedesktop.DBus.Error.Timeout", ETIMEDOUT, "udisks2 did not answer"},
        {"org.freedesktop.DBus.Error.AccessDenied", EACCES, ""},
        {"org.freedesktop.UDisks2.Error.NotAuthorized", EACCES,
         "polkit does not allow it (not authorized)"},
        {"org.freedesktop.UDisks2.Error.NotAuthorizedCanObtain", EACCES,
         "polkit asks for the administrator's password, and no authentication agent asked "
         "for it (not authorized)"},
        {"org.freedesktop.UDisks2.Error.NotAuthorizedDismissed", EACCES,
         "the password question was dismissed (not authorized)"},
    };
    // Names have to match exactly, so the longer NotAuthorized names need entries of their own.
    for (const auto& known : kKnown) {
        if (errorName != known.name) {
            continue;
        }
        // AccessDenied has no sentence in the table, so the bus's message is used for it.
        return refusal(request, known.code, known.why.empty() ? message : std::string(known.why));
    }
    if (errorName == "org.freedesktop.UDisks2.Error.DeviceBusy") {
        return IoError{EBUSY, 0, request.op, message};
    }
    if (errorName == "org.freedesktop.UDisks2.Error.NotMounted") {
        // EINVAL is also what umount(2) gives for a path that is not a mount point.
        return IoError{EINVAL, 0, request.op, message};
    }
    if (errorName == "org.freedesktop.UDisks2.Error.AlreadyMounted") {
        return IoError{EBUSY, 0, request.op, message};
    }
    // An empty message matches no errno text, so it gives EIO with the error name as its text.
    return IoError{errnoFromText(message), 0, request.op, message.empty() ? errorName : message};
}

IoError BusUnreachable(const Request& request, const std::string& why) {
    return refusal(request, ECONNREFUSED,
                   "the system bus cannot be reached" + (why.empty() ? "" : " (" + why + ")"));
}

IoError DeviceUnknown(const Request& request) {
    return refusal(request, ENODEV, "udisks2 does not know " + request.device);
}

} // namespace quilvorn::storage::udisks
