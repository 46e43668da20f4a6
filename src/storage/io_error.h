#pragma once

#include <cstdint>
#include <string>
#include <tl/expected.hpp>
#include <utility>

namespace quilvorn::storage {

// Which operation failed; a bad sector is data for the engines, never an exception.
enum class IoOp { Open, Query, Seek, Read, Write, Unmount, Mount, Format };

struct IoError {
    int code = 0;             // errno value
    std::uint64_t offset = 0; // byte offset of the failed transfer, 0 where none applies
    IoOp op = IoOp::Open;
    std::string reason{}; // why, in words, where errno alone does not say (a refusal by the system)

    [[nodiscard]] std::string message() const; // reason, or else the strerror text of code
};

// The outcome of an operation on a card or a host file. [[nodiscard]] by its type, so a call
// that drops one does not compile: an error nobody looked at is a clean result nobody measured.
template <class T> class [[nodiscard]] Result : public tl::expected<T, IoError> {
public:
    using Base = tl::expected<T, IoError>;
    using Base::Base;
    Result() = default;
    Result(Base other) : Base(std::move(other)) {} // NOLINT: the map/and_then results convert
};
using Status = Result<void>;

inline tl::unexpected<IoError> fail(int code, IoOp op, std::uint64_t offset = 0) {
    return tl::unexpected<IoError>(IoError{code, offset, op});
}

} // namespace quilvorn::storage
