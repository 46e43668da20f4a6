#include "io_error.h"

#include <cstring>

namespace quilvorn::storage {

std::string IoError::message() const {
    return std::strerror(code);
}

} // namespace quilvorn::storage
