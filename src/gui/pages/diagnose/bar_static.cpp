#include "gui/pages/diagnose/bar_static.h"

#include <QPainter>

namespace quilvorn::gui {

namespace {

const QColor kUsedRed(255, 0, 0);
const QColor kFreeBlue(0, 0, 255);
const QColor kUnknownGrey(112, 112, 112);
// White reads on the red, the blue and the grey alike: light grey on the blue was hard to read.
const QColor kTextWhite(255, 255, 255);

} // namespace

CBarStatic::CBarStatic(QWidget* parent) : QWidget(parent) {}

void CBarStatic::SetPercent(int percent) {
    m_percent = percent < 0 ? 0 : percent;
}

void CBarStatic::SetText(const QString& text) {
    m_text = text;
    setToolTip(text); // whole, also where the bar is too narrow for it
}

void CBarStatic::SetUsageKnown(bool known) {
    m_usageKnown = known;
}

void CBarStatic::Redraw() {
    repaint();
}

void CBarStatic::paintEvent(QPaintEvent* /*event*/) {
    QPainter painter(this);
    const int width = this->width();
    const int height = this->height();
    const int p = m_percent;

    // Used part from 0 to p·W/100, free part from there on by (100 − p)·W/100; with p above
    // 100 the free part has no width left.
    const int usedRight = static_cast<int>(static_cast<long long>(p) * width / 100);
    const int freeWidth =
        std::max(0, static_cast<int>(static_cast<long long>(100 - p) * width / 100));
    const int freeRight = usedRight + freeWidth;
    const int barHeight = height - kTopMargin;
    if (barHeight <= 0) {
        return;
    }
    if (m_usageKnown) {
        painter.fillRect(QRect(0, kTopMargin, usedRight, barHeight), kUsedRed);
        painter.fillRect(QRect(usedRight, kTopMargin, freeWidth, barHeight), kFreeBlue);
    } else {
        painter.fillRect(QRect(0, kTopMargin, freeRight, barHeight), kUnknownGrey);
    }

    painter.setPen(Qt::black);
    painter.setBrush(Qt::NoBrush);
    if (freeRight > 0) {
        painter.drawRect(QRect(0, kTopMargin, freeRight - 1, barHeight - 1));
    }

    if (!m_text.isEmpty()) {
        const QRect outline(0, kTopMargin, freeRight, barHeight);
        const QFontMetrics metrics(font());
        const QString shown = metrics.elidedText(m_text, Qt::ElideRight, width);
        const int textWidth = metrics.horizontalAdvance(shown);
        const QRect textRect(outline.left() + (outline.width() - textWidth) / 2, outline.top(),
                             textWidth, metrics.height());
        // No box behind the letters: it would hide the used part under them.
        painter.setPen(kTextWhite);
        painter.drawText(textRect, Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine, shown);
    }
}

} // namespace quilvorn::gui
