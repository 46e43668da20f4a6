/*
 * Measures a font once, then scales dialog units to whole pixels, rounded to nearest.
 */
#include "gui/dialog_units.h"

#include <QFontMetrics>

namespace quilvorn::gui {

DialogUnits::DialogUnits(const QFont& font) {
    QFontMetrics metrics(font);
    int alphabet = metrics.horizontalAdvance(
        QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"));
    // An alphabet of 340 pixels gives 340 / 26 = 13, then (13 + 1) / 2 = 7.
    m_baseX = (alphabet / 26 + 1) / 2;
    m_baseY = metrics.height();
}

int DialogUnits::x(int units) const {
    // With a base of 7, 50 units give (350 + 2) / 4 = 88 pixels.
    return (units * m_baseX + 2) / 4;
}

int DialogUnits::y(int units) const {
    return (units * m_baseY + 4) / 8;
}

} // namespace quilvorn::gui
