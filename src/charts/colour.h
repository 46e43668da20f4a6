#pragma once

#include <QColor>
#include <cstdint>

namespace quilvorn::charts {

// Chart colours are given as 0x00BBGGRR values (red in the low byte): 0xFF0000 is blue.
using ColorRef = std::uint32_t;

inline constexpr ColorRef kColourBlack = 0x000000;
inline constexpr ColorRef kColourWhite = 0xFFFFFF;
inline constexpr ColorRef kColourBlue = 0xFF0000;
inline constexpr ColorRef kColourRed = 0x0000FF;

constexpr ColorRef makeColorRef(int red, int green, int blue) {
    return static_cast<ColorRef>((red & 0xFF) | ((green & 0xFF) << 8) | ((blue & 0xFF) << 16));
}

QColor toQColor(ColorRef colour);

} // namespace quilvorn::charts
