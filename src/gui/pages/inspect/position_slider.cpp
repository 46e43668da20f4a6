/*
 * Tells when the user has finished moving the slider, so that a listener can do slow work once
 * instead of at each value change. The handlers let QSlider act first and emit trackEnded
 * afterwards, when value() is already up to date.
 */
#include "gui/pages/inspect/position_slider.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QStyle>
#include <QStyleOptionSlider>
#include <QToolTip>
#include <QWheelEvent>

namespace quilvorn::gui {

PositionSlider::PositionSlider(QWidget* parent) : QSlider(Qt::Horizontal, parent) {
    setTickPosition(QSlider::TicksAbove);
    setFocusPolicy(Qt::StrongFocus);
    connect(this, &QSlider::sliderMoved, this, &PositionSlider::showValueTip);
}

void PositionSlider::showValueTip() {
    QStyleOptionSlider option;
    initStyleOption(&option);
    const QRect handle =
        style()->subControlRect(QStyle::CC_Slider, &option, QStyle::SC_SliderHandle, this);
    QToolTip::showText(mapToGlobal(handle.topLeft()), QString::number(sliderPosition()), this);
}

void PositionSlider::mousePressEvent(QMouseEvent* event) {
    QSlider::mousePressEvent(event);
    m_pressed = isEnabled();
}

void PositionSlider::mouseReleaseEvent(QMouseEvent* event) {
    QSlider::mouseReleaseEvent(event);
    // With two buttons held, letting go of one ends nothing; the last release does.
    if (m_pressed && event->buttons() == Qt::NoButton) {
        m_pressed = false;
        QToolTip::hideText();
        emit trackEnded();
    }
}

void PositionSlider::keyReleaseEvent(QKeyEvent* event) {
    QSlider::keyReleaseEvent(event);
    // A held key sends a release with each repeat; only the real one ends the move.
    if (event->isAutoRepeat()) {
        return;
    }
    switch (event->key()) {
    case Qt::Key_Left:
    case Qt::Key_Right:
    case Qt::Key_Up:
    case Qt::Key_Down:
    case Qt::Key_PageUp:
    case Qt::Key_PageDown:
    case Qt::Key_Home:
    case Qt::Key_End:
        emit trackEnded();
        break;
    default:
        break;
    }
}

void PositionSlider::wheelEvent(QWheelEvent* event) {
    // A wheel turn at the end of the range changes nothing and emits nothing.
    const int before = value();
    QSlider::wheelEvent(event);
    if (value() != before) {
        emit trackEnded();
    }
}

} // namespace quilvorn::gui
