/*
 * Words an IoError, preferring its own reason to the errno text.
 */
#include "io_error.h"

#include <cstring>

namespace quilvorn::storage {

std::string IoError::message() const {
    return reason.empty() ? std::string(std::strerror(code)) : reason;
}

} // namespace quilvorn::storage
