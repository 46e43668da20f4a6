/*
 * Formats the position label; the cast matches %llX, and a negative position shows base 0.
 */
#include "gui/pages/inspect/position_text.h"

namespace quilvorn::gui {

QString PositionText(int positionMB, int mediumSizeMB) {
    return QString::asprintf("%5d/%dMB, Base:%010llXh", positionMB, mediumSizeMB,
                             static_cast<unsigned long long>(WindowBase(positionMB)));
}

} // namespace quilvorn::gui
