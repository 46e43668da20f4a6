#include "charts/chart_font.h"

#include <QFontMetrics>
#include <QStringList>
#include <algorithm>

namespace quilvorn::charts {

QFont chartFont(int cellHeightPx) {
    const int cell = std::max(1, cellHeightPx);
    QFont font;
    font.setFamilies(QStringList{"Arial", "Liberation Sans", "DejaVu Sans"});
    font.setStyleHint(QFont::SansSerif);
    font.setWeight(QFont::Normal);
    font.setPixelSize(cell);
    // A font height names the whole character cell here, while a pixel size names the em;
    // shrink until the cell fits.
    for (int attempt = 0; attempt < 4; ++attempt) {
        const int height = QFontMetrics(font).height();
        if (height <= cell || font.pixelSize() <= 1) {
            break;
        }
        const int smaller = std::max(1, font.pixelSize() * cell / height);
        font.setPixelSize(smaller < font.pixelSize() ? smaller : font.pixelSize() - 1);
    }
    return font;
}

} // namespace quilvorn::charts
