#pragma once

// How the program words udisks2's and the system bus's answers: the errno a caller can act on
// and a sentence for the user.

#include "storage/io_error.h"

#include <string>

namespace quilvorn::storage::udisks {

// What the request was, for the sentence: "Raw access to /dev/sdb needs the administrator: ...".
struct Request {
    IoOp op = IoOp::Open;
    std::string device;
};

// The sentence's beginning for a refusal: "Raw access to /dev/sdb needs the administrator".
std::string NeedsAdministrator(const Request& request);

// An error reply (its D-Bus error name and message) as an IoError. Refusals (polkit, a missing
// service or bus) say why after NeedsAdministrator; other failures keep udisks2's words, and
// an errno text at their end ("Error opening /dev/sdb: Device or resource busy") gives the code.
IoError ErrorFromReply(const Request& request, const std::string& errorName,
                       const std::string& message);

// Refusals that come before any call.
IoError BusUnreachable(const Request& request, const std::string& why);
IoError DeviceUnknown(const Request& request);

} // namespace quilvorn::storage::udisks
