#pragma once

#include <QRect>

namespace quilvorn::charts {

// A rectangle as the chart layout computes it: right and bottom are one past the last pixel,
// so width = right - left. Kept apart from QRect, whose right() is the last pixel, so that the
// layout arithmetic reads as it is defined.
struct ChartRect {
    int left = 0;
    int top = 0;
    int right = 0;
    int bottom = 0;

    [[nodiscard]] int width() const { return right - left; }
    [[nodiscard]] int height() const { return bottom - top; }
    [[nodiscard]] QRect toQRect() const { return QRect(left, top, width(), height()); }
    static ChartRect fromQRect(const QRect& rect) {
        return {rect.left(), rect.top(), rect.left() + rect.width(), rect.top() + rect.height()};
    }

    friend bool operator==(const ChartRect&, const ChartRect&) = default;
};

} // namespace quilvorn::charts
