#pragma once

#include <cstdint>
#include <string>
#include <tl/expected.hpp>

namespace quilvorn::storage {

// Which operation failed; a bad sector is data for the engines, never an exception.
enum class IoOp { Open, Query, Seek, Read, Write, Unmount, Mount, Format };

struct IoError {
    int code = 0;             // errno value
    std::uint64_t offset = 0; // byte offset of the failed transfer, 0 where none applies
    IoOp op = IoOp::Open;
    std::string reason{}; // why, in words, where errno alone does not say (a refusal by the system)

    std::string message() const; // reason, or else the strerror text of code
};

template <class T> using Result = tl::expected<T, IoError>;
using Status = tl::expected<void, IoError>;

inline tl::unexpected<IoError> fail(int code, IoOp op, std::uint64_t offset = 0) {
    return tl::unexpected<IoError>(IoError{code, offset, op});
}

} // namespace quilvorn::storage
