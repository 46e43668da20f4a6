/*
 * Unpacks a chart colour into its channels, lowest byte first; the top byte is ignored.
 */
#include "charts/colour.h"

namespace quilvorn::charts {

QColor toQColor(ColorRef colour) {
    return QColor(static_cast<int>(colour & 0xFF), static_cast<int>((colour >> 8) & 0xFF),
                  static_cast<int>((colour >> 16) & 0xFF));
}

} // namespace quilvorn::charts
