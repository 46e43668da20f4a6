/*
 * Shows a small topmost window with a line of text, a percentage in its caption, a progress bar
 * and a Cancel button, for work that reports its progress as it goes. The constructor builds,
 * sizes, places and shows the window; the caller then feeds it through SetText and SetPos, which
 * repaint at once instead of waiting for the event loop. Cancel only records the request and hides
 * the window, so stopping the work is up to the caller. After DestroyWindow the object still
 * exists, but the public calls defined here do nothing.
 */
#include "gui/widgets/progress_popup.h"

#include "gui/app_profile.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QWindow>
#include <algorithm>
#include <array>
#include <cstdarg>
#include <cstdio>

namespace quilvorn::gui {

namespace {

constexpr int kMaxTextLength = 511;
constexpr int kEdge = 2; // the width of a 3-D edge

const QString kSection = QStringLiteral("Settings");

} // namespace

CProgressPopup::CProgressPopup(QWidget* owner, const QString& title, bool smooth)
    : QWidget(nullptr, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                           Qt::WindowStaysOnTopHint),
      m_smooth(smooth), m_title(title), m_owner(owner) {
    // No Qt parent: the caller keeps the window on its stack, and it must outlive nothing.
    setAttribute(Qt::WA_ShowWithoutActivating);
    setCursor(Qt::BusyCursor);
    setWindowTitle(m_title);
    setFont(QGuiApplication::font());

    m_text = new QLabel(this);
    m_text->setTextFormat(Qt::PlainText);
    m_text->setWordWrap(false);
    m_text->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    m_bar = new QProgressBar(this);
    m_bar->setRange(0, 100);
    m_bar->setValue(0);
    m_bar->setTextVisible(false);
    m_cancel = new QPushButton(m_cancelLabel, this);
    m_cancel->setAutoDefault(false);
    connect(m_cancel, &QPushButton::clicked, this, &CProgressPopup::onCancel);

    // Needs the font and the Cancel button set up above, since both are measured; the size it
    // fixes is in turn needed for centring.
    layOut(m_textLines, 390);

    // The native window exists before it is placed, so that its frame counts in the centring,
    // and it stays above its owner's window.
    winId();
    if (m_owner != nullptr && windowHandle() != nullptr &&
        m_owner->window()->windowHandle() != nullptr) {
        windowHandle()->setTransientParent(m_owner->window()->windowHandle());
    }
    placeWindow();
    Show();
}

CProgressPopup::~CProgressPopup() {
    DestroyWindow();
}

// Sizes the window from the font, with margins and gaps of 10 pixels. For a width of 390 and a
// button 80 wide, the button spans x 320 to 399, the bar 10 to 309, and the window is 410 wide.
void CProgressPopup::layOut(int textLines, int width) {
    const QFontMetrics metrics(font());
    QString lines = QStringLiteral("M");
    for (int i = 1; i < textLines; ++i) {
        lines += QStringLiteral("\nM");
    }
    QRect textRect(10, 10, width,
                   metrics.boundingRect(QRect(0, 0, 10000, 10000), Qt::AlignLeft, lines).height());

    const QString label = m_cancelLabel + QStringLiteral("  ");
    QSize button(metrics.horizontalAdvance(label) + 4 * kEdge, metrics.height() + 3 * kEdge);
    button = button.expandedTo(m_cancel->sizeHint());
    // QRect::right() and bottom() name the last pixel inside, hence the + 1 here and the - 1 for
    // the bar.
    const QRect cancelRect(textRect.right() + 1 - button.width(), textRect.bottom() + 1 + 10,
                           button.width(), button.height());
    const QRect barRect(QPoint(textRect.left(), cancelRect.top() + kEdge),
                        QPoint(cancelRect.left() - 10 - 1, cancelRect.bottom() - kEdge));

    setFixedSize(textRect.width() + 20, textRect.height() + button.height() + 30);
    m_bar->setGeometry(barRect);
    m_cancel->setGeometry(cancelRect);
    m_text->setGeometry(textRect);
}

void CProgressPopup::placeWindow() {
    if (m_persistentPosition != 0) {
        const int x = GetProfileInt(kSection, QStringLiteral("X"), -1);
        // -1 stands for a missing entry, so a negative coordinate counts as nothing saved and the
        // window is centred.
        const int y = GetProfileInt(kSection, QStringLiteral("Y"), -1);
        // Saved coordinates that lie on no screen are ignored.
        if (x >= 0 && y >= 0 && QGuiApplication::screenAt(QPoint(x, y)) != nullptr) {
            move(x, y);
            return;
        }
    }
    CenterWindow();
}

void CProgressPopup::CenterWindow(const QWidget* reference) {
    if (m_destroyed) {
        return;
    }
    QRect area;
    // Without a visible reference or owner, the window is centred on the primary screen's free
    // area.
    const QWidget* over = reference != nullptr ? reference : m_owner.data();
    if (over != nullptr && over->isVisible()) {
        area = QRect(over->mapToGlobal(QPoint(0, 0)), over->size());
    } else if (QScreen* screen = QGuiApplication::primaryScreen()) {
        area = screen->availableGeometry();
    }
    if (!area.isValid()) {
        return;
    }
    // move() positions the frame, not the contents, so the frame is what gets centred.
    QRect frame = frameGeometry();
    frame.moveCenter(area.center());
    move(frame.topLeft());
}

// A plain C string also selects this overload, so a literal percent sign must be doubled. Output
// beyond 511 bytes is cut off.
void CProgressPopup::SetText(const char* format, ...) {
    if (m_destroyed) {
        return;
    }
    std::array<char, kMaxTextLength + 1> buffer{};
    va_list args;
    va_start(args, format);
    std::vsnprintf(buffer.data(), buffer.size(), format, args);
    va_end(args);
    SetText(QString::fromLocal8Bit(buffer.data()));
}

void CProgressPopup::SetText(const QString& text) {
    if (m_destroyed) {
        return;
    }
    m_text->setText(text.left(kMaxTextLength));
    if (isVisible()) {
        m_text->repaint();
    }
}

void CProgressPopup::Show() {
    if (m_destroyed || isVisible()) {
        return;
    }
    show();
    repaint();
}

// Returns the bar's previous value, held within 0 to 100; once destroyed, the last position passed
// in, unclamped. A hidden window is shown again.
int CProgressPopup::SetPos(int position) {
    if (m_destroyed) {
        return m_position;
    }
    Show();
    m_position = position;
    int percent = 0;
    if (m_upper > m_lower) {
        // Adds a half and cuts toward zero, as the caption has always shown it: a position below
        // the range reads -4 % for -5, not -5 %.
        // NOLINTNEXTLINE(bugprone-incorrect-roundings)
        percent = static_cast<int>((position - m_lower) * 100.0 / (m_upper - m_lower) + 0.5);
    }
    // The caption is rewritten only when the whole percentage changes, however often the position
    // does.
    if (percent != m_shownPercent) {
        m_shownPercent = percent;
        setWindowTitle(QStringLiteral("%1 [%2%]").arg(m_title).arg(percent));
    }
    // The bar keeps its range of 0 to 100: positions outside it leave it at the limit.
    const int previous = m_bar->value();
    m_bar->setValue(std::clamp(position, m_bar->minimum(), m_bar->maximum()));
    m_bar->repaint();
    return previous;
}

// Only 1 hides the button; any other value shows it. The bar keeps its width either way.
void CProgressPopup::HideCancel(int hide) {
    if (m_destroyed) {
        return;
    }
    m_cancel->setVisible(hide != 1);
}

void CProgressPopup::DestroyWindow() {
    if (m_destroyed) {
        return;
    }
    // Saved before the flag is set; the destructor's second call then returns early and writes
    // nothing.
    if (m_persistentPosition != 0) {
        savePosition();
    }
    hide();
    m_destroyed = true;
}

void CProgressPopup::savePosition() {
    // pos() includes the frame, matching the move() that restores it.
    const QPoint at = pos();
    WriteProfileInt(kSection, QStringLiteral("X"), at.x());
    WriteProfileInt(kSection, QStringLiteral("Y"), at.y());
}

void CProgressPopup::onCancel() {
    if (m_persistentPosition != 0) {
        savePosition();
    }
    // Set before the window is hidden and the owner's window is brought to the front.
    m_cancelled = 1;
    if (isVisible()) {
        hide();
    }
    if (m_owner != nullptr) {
        QWidget* main = m_owner->window();
        main->raise();
        main->activateWindow();
    }
}

void CProgressPopup::closeEvent(QCloseEvent* event) {
    // There is no close box: the window goes away with DestroyWindow or Cancel.
    if (!m_destroyed) {
        event->ignore();
    }
}

} // namespace quilvorn::gui
