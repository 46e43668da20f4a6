#pragma once

#include <QColor>
#include <QPushButton>

namespace quilvorn::gui {

// Magenta: the key colour of every picture of the program (no picture contains it).
inline const QColor kKeyMagenta{255, 0, 255};

// A push button that paints its own face: the style's push-button bevel, a small picture from
// the resources 5 pixels from its left edge, and the caption centred in the space to the right
// of the picture. Pressed, picture and caption move one pixel right and down; disabled, both
// are drawn embossed. No focus mark and no default-button frame are drawn.
class CPictureButton : public QPushButton {
    Q_OBJECT
public:
    explicit CPictureButton(QWidget* parent = nullptr);
    explicit CPictureButton(const QString& caption, QWidget* parent = nullptr);

    // Stores the picture (0: none) and the key colour, whose pixels are left unpainted, and
    // repaints the button.
    void SetPicture(int pictureId, const QColor& keyColour = kKeyMagenta);

    [[nodiscard]] int pictureId() const { return m_pictureId; }
    [[nodiscard]] QColor keyColour() const { return m_keyColour; }

    // The size the layout gives the button when there is room: at least designed, at least
    // what picture and caption need. Where the window is small, the button may shrink to the
    // latter (its minimum size hint).
    void setDesignedSize(const QSize& designed);

    [[nodiscard]] QSize sizeHint() const override;
    [[nodiscard]] QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    int m_pictureId = 0;
    QColor m_keyColour = kKeyMagenta;
    QColor m_textColour;
    QSize m_designed;
};

} // namespace quilvorn::gui
