#pragma once

#include <QString>
#include <cstdint>

namespace quilvorn::gui {

inline constexpr std::uint64_t kBytesPerMB = 1048576;

// The Inspect page's position label, "%5d/%dMB, Base:%010Xh" with the full 64-bit base in
// uppercase hexadecimal: "   16/1910MB, Base:0001000000h".
QString PositionText(int positionMB, int mediumSizeMB);

// The window base of a position: whole MiB as a 64-bit byte offset.
inline std::uint64_t WindowBase(int positionMB) {
    return static_cast<std::uint64_t>(positionMB < 0 ? 0 : positionMB) * kBytesPerMB;
}

} // namespace quilvorn::gui
