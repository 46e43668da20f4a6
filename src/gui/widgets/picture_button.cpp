#include "gui/widgets/picture_button.h"

#include "gui/resources/pictures.h"

#include <QPainter>
#include <QStyle>
#include <QStyleOptionButton>
#include <algorithm>

namespace quilvorn::gui {

namespace {

constexpr int kPictureLeft = 5;

// The picture with every pixel of the key colour made transparent.
QImage KeyedOut(const QImage& picture, const QColor& key) {
    QImage image = picture.convertToFormat(QImage::Format_ARGB32);
    const QRgb keyRgb = key.rgb() & RGB_MASK;
    for (int y = 0; y < image.height(); ++y) {
        auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < image.width(); ++x) {
            if ((line[x] & RGB_MASK) == keyRgb) {
                line[x] = 0;
            }
        }
    }
    return image;
}

// The dark half of the picture reduced to two colours (each pixel goes to the nearer of black
// and white), painted in one colour; the light half stays transparent.
QImage DarkShape(const QImage& picture, const QColor& colour) {
    QImage source = picture.convertToFormat(QImage::Format_RGB32);
    QImage shape(source.size(), QImage::Format_ARGB32);
    shape.fill(Qt::transparent);
    const QRgb paint = colour.rgb() | 0xff000000u;
    for (int y = 0; y < source.height(); ++y) {
        const auto* in = reinterpret_cast<const QRgb*>(source.constScanLine(y));
        auto* out = reinterpret_cast<QRgb*>(shape.scanLine(y));
        for (int x = 0; x < source.width(); ++x) {
            // Nearer to black than to white: r + g + b below half of 3 x 255.
            if (2 * (qRed(in[x]) + qGreen(in[x]) + qBlue(in[x])) < 3 * 255) {
                out[x] = paint;
            }
        }
    }
    return shape;
}

} // namespace

CPictureButton::CPictureButton(QWidget* parent) : CPictureButton(QString(), parent) {}

CPictureButton::CPictureButton(const QString& caption, QWidget* parent)
    : QPushButton(caption, parent), m_textColour(palette().color(QPalette::ButtonText)) {}

void CPictureButton::SetPicture(int pictureId, const QColor& keyColour) {
    m_pictureId = pictureId;
    m_keyColour = keyColour;
    updateGeometry();
    update();
}

void CPictureButton::setDesignedSize(const QSize& designed) {
    m_designed = designed;
    updateGeometry();
}

QSize CPictureButton::sizeHint() const {
    return minimumSizeHint().expandedTo(m_designed);
}

QSize CPictureButton::minimumSizeHint() const {
    QSize hint = QPushButton::sizeHint();
    QImage picture = LoadPicture(m_pictureId);
    if (!picture.isNull()) {
        int textWidth = fontMetrics().horizontalAdvance(text());
        int wanted =
            kPictureLeft + picture.width() + textWidth + 2 * fontMetrics().averageCharWidth();
        hint.setWidth(std::max(hint.width(), wanted));
        hint.setHeight(std::max(hint.height(), picture.height() + 4));
    }
    return hint;
}

void CPictureButton::paintEvent(QPaintEvent* /*event*/) {
    QPainter painter(this);
    const bool pressed = isDown();
    const bool enabled = isEnabled();
    const int shift = pressed ? 1 : 0;

    // Face: the style's push-button bevel, sunken while pressed, inactive while disabled.
    QStyleOptionButton face;
    initStyleOption(&face);
    face.text.clear();
    face.icon = QIcon();
    face.features &= ~(QStyleOptionButton::DefaultButton | QStyleOptionButton::AutoDefaultButton);
    face.state &= ~QStyle::State_HasFocus;
    if (pressed) {
        face.state |= QStyle::State_Sunken;
    }
    style()->drawControl(QStyle::CE_PushButtonBevel, &face, &painter, this);

    int captionLeft = 0;
    QImage picture = m_pictureId != 0 ? LoadPicture(m_pictureId) : QImage();
    if (!picture.isNull()) {
        const QPoint at(kPictureLeft + shift, (height() - picture.height()) / 2 + shift);
        if (enabled) {
            painter.drawImage(at, KeyedOut(picture, m_keyColour));
        } else {
            // Embossed: the face colour, then the dark shape in the highlight colour one pixel
            // right and down, then in the shadow colour in place.
            painter.fillRect(QRect(at, picture.size()), palette().color(QPalette::Button));
            painter.drawImage(at + QPoint(1, 1),
                              DarkShape(picture, palette().color(QPalette::Light)));
            painter.drawImage(at, DarkShape(picture, palette().color(QPalette::Dark)));
        }
        captionLeft = kPictureLeft + picture.width();
    }

    const QRect area(captionLeft + shift, shift, width() - captionLeft, height());
    if (area.width() <= 0) {
        return;
    }
    const QString caption = fontMetrics().elidedText(text(), Qt::ElideRight, area.width());
    const int flags = Qt::AlignCenter | Qt::TextSingleLine;
    if (enabled) {
        painter.setPen(m_textColour);
        painter.drawText(area, flags, caption);
    } else {
        painter.setPen(palette().color(QPalette::Light));
        painter.drawText(area.translated(1, 1), flags, caption);
        painter.setPen(palette().color(QPalette::Disabled, QPalette::ButtonText));
        painter.drawText(area, flags, caption);
    }
}

} // namespace quilvorn::gui
