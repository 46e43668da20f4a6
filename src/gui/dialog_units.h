#pragma once

#include <QFont>
#include <QRect>
#include <QSize>

namespace quilvorn::gui {

// Converts the dialog units of the window layouts into pixels of a font, the way dialog
// templates do: a horizontal unit is a quarter of the font's average character width, a
// vertical unit an eighth of its height.
class DialogUnits {
public:
    explicit DialogUnits(const QFont& font);

    [[nodiscard]] int x(int units) const;
    [[nodiscard]] int y(int units) const;
    [[nodiscard]] QSize size(int width, int height) const { return {x(width), y(height)}; }
    [[nodiscard]] QRect rect(int left, int top, int width, int height) const {
        return {x(left), y(top), x(width), y(height)};
    }

    [[nodiscard]] int baseX() const { return m_baseX; }
    [[nodiscard]] int baseY() const { return m_baseY; }

private:
    int m_baseX;
    int m_baseY;
};

} // namespace quilvorn::gui
