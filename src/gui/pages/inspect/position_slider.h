#pragma once

#include <QSlider>

namespace quilvorn::gui {

// The Inspect page's "Position:" slider: horizontal, ticks on top, a tip with the value while
// the thumb is dragged, and trackEnded once a move by the user is over: the mouse let go
// after a drag or a click on the groove, a moving key released, a wheel step taken.
class PositionSlider : public QSlider {
    Q_OBJECT
public:
    explicit PositionSlider(QWidget* parent = nullptr);

signals:
    void trackEnded();

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void keyReleaseEvent(QKeyEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;

private:
    void showValueTip();

    bool m_pressed = false;
};

} // namespace quilvorn::gui
