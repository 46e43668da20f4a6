#pragma once

#include <climits>
#include <cmath>

namespace quilvorn::charts {

// The integer part of x, saturated to the int range (NaN gives 0): chart values may be far
// outside any pixel range, and a plain cast of such a double is undefined.
inline int truncToInt(double x) {
    if (std::isnan(x)) {
        return 0;
    }
    if (x >= static_cast<double>(INT_MAX)) {
        return INT_MAX;
    }
    if (x <= static_cast<double>(INT_MIN)) {
        return INT_MIN;
    }
    return static_cast<int>(x);
}

// Pixel coordinates handed to the painter stay within this distance of the origin: the raster
// engine works in fixed point and mishandles larger ones, and a line to a point this far away
// is already indistinguishable from one to a point farther still.
inline constexpr int kCoordinateLimit = 1 << 20;

inline int clampCoordinate(int value) {
    return value < -kCoordinateLimit  ? -kCoordinateLimit
           : value > kCoordinateLimit ? kCoordinateLimit
                                      : value;
}

} // namespace quilvorn::charts
