/*
 * Shows bytes as rows of hex digits with optional address and ascii columns, and lets the user
 * select, copy and overwrite them. Input handlers change the edit state, then scroll to the caret
 * if needed, ask for a repaint and emit signals; painting only reads. The layout supplies every
 * position, for drawing as well as for finding the byte under the mouse, and the scroll bars hold
 * the scroll position. Byte count, font and visible columns must therefore reach the layout before
 * the scroll bars are updated.
 */
#include "gui/widgets/hex_view/hex_view.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QFontDatabase>
#include <QKeyEvent>
#include <QMenu>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollBar>
#include <algorithm>
#include <climits>

namespace quilvorn::gui {

namespace {

// The clipboard format for raw bytes: copy() writes it beside the text, and paste() looks for it
// first.
const QString kOctetStream = QStringLiteral("application/octet-stream");
constexpr char kDigits[] = "0123456789ABCDEF";

char AsciiOf(std::uint8_t byte) {
    // Printable ASCII is 0x20 to 0x7E; every other byte becomes a dot, so each byte fills exactly
    // one cell.
    return byte >= 0x20 && byte < 0x7F ? static_cast<char>(byte) : '.';
}

// Scroll bars work in int, so larger row numbers are cut to INT_MAX instead of turning negative.
int ToScrollValue(std::uint64_t value) {
    return static_cast<int>(std::min<std::uint64_t>(value, INT_MAX));
}

// How a byte is drawn, as bits: runs of bytes drawn alike are painted with one call.
constexpr int kLookEdited = 1;
constexpr int kLookSelected = 2;

} // namespace

HexView::HexView(QWidget* parent) : QAbstractScrollArea(parent) {
    QFont fixed = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    // The system's fixed font brings its own size; the widget's size is kept and only the family
    // changes.
    fixed.setPointSizeF(font().pointSizeF());
    setFont(fixed);
    setFocusPolicy(Qt::StrongFocus);
    setAttribute(Qt::WA_InputMethodEnabled, false);
    viewport()->setCursor(Qt::IBeamCursor);
    viewport()->setBackgroundRole(QPalette::Base);
    // The background is filled before paintEvent runs, so paintRow needs to draw only text,
    // highlights and the caret.
    viewport()->setAutoFillBackground(true);
    horizontalScrollBar()->setSingleStep(1);
    updateMetrics();
}

HexView::~HexView() = default;

QColor HexView::editedColour() {
    return {0xC0, 0x00, 0x00};
}

void HexView::updateMetrics() {
    const QFontMetrics metrics(font());
    // In a fixed-pitch font the width of one digit serves for every character, and the layout
    // relies on that.
    m_layout.setCharMetrics(metrics.horizontalAdvance(QLatin1Char('0')), metrics.height());
    horizontalScrollBar()->setSingleStep(m_layout.charWidth());
    updateScrollBars();
}

// Needed after any change to the byte count, the font, the visible columns or the viewport size.
// The vertical bar counts rows and the horizontal one pixels.
void HexView::updateScrollBars() {
    const int height = viewport()->height();
    // The range ends at the last first row, not the last row, so scrolling to the end still leaves
    // a full page of bytes. Setting a smaller range also pulls the current value back into it.
    verticalScrollBar()->setRange(0, ToScrollValue(m_layout.lastFirstRow(height)));
    verticalScrollBar()->setPageStep(ToScrollValue(m_layout.pageRows(height)));
    verticalScrollBar()->setSingleStep(1);
    const int width = viewport()->width();
    horizontalScrollBar()->setRange(0, std::max(0, m_layout.contentWidth() - width));
    horizontalScrollBar()->setPageStep(std::max(1, width));
}

// The vertical bar's value is the only record of the top row; nothing else needs to be kept in
// step when it scrolls.
std::uint64_t HexView::firstVisibleRow() const {
    return static_cast<std::uint64_t>(verticalScrollBar()->value());
}

void HexView::load(std::span<const std::byte> bytes, bool redraw) {
    const bool hadSelection = m_state.hasSelection();
    m_state.load(bytes);
    // The layout keeps its own count, and paintRow reads the model by it. It must match the new
    // bytes before anything is painted.
    m_layout.setByteCount(bytes.size());
    // A press offset from before belongs to the old bytes, so a drag in progress ends here.
    m_pressOffset.reset();
    m_dragSelecting = false;
    updateScrollBars();
    verticalScrollBar()->setValue(0);
    horizontalScrollBar()->setValue(0);
    if (redraw) {
        // repaint() draws before it returns, while update() waits for the event loop and merges
        // with other requests.
        viewport()->repaint();
    } else {
        viewport()->update();
    }
    // Loading drops the selection, so listeners hear of it only if there was one. bytesLoaded
    // comes last, when state and scroll bars are already settled.
    if (hadSelection) {
        emit selectionChanged();
    }
    emit bytesLoaded();
}

void HexView::fitFontToWidth() {
    // The starting size is kept because resizeEvent fits again from it: a view that shrank the
    // font can grow it back to this size, but no further.
    m_fitFromPointSize = font().pointSizeF();
    applyFittedFont();
}

void HexView::applyFittedFont() {
    constexpr qreal kSmallest = 6.0;
    // Room for the vertical bar is taken off whether or not it is showing, so its coming and going
    // cannot change the fit.
    const int room = width() - 2 * frameWidth() - verticalScrollBar()->sizeHint().width();
    QFont fitted = font();
    // The sizes are tried on a copy, leaving the real layout alone. The ascii column is counted
    // even while hidden, so showing it later needs no smaller font.
    HexLayout trial = m_layout;
    trial.setAsciiVisible(true);
    // Tries 10, 9.5, 9 and so on, and takes the first size that fits. If none does, the last one
    // tried is used and the horizontal bar covers the rest. A start below the smallest size leaves
    // the font as it is.
    for (qreal size = m_fitFromPointSize; size >= kSmallest; size -= 0.5) {
        fitted.setPointSizeF(size);
        const QFontMetrics metrics(fitted);
        trial.setCharMetrics(metrics.horizontalAdvance(QLatin1Char('0')), metrics.height());
        if (trial.contentWidth() <= room) {
            break;
        }
    }
    // setFont leads to changeEvent, which updates the metrics and scroll bars, so that is not
    // repeated here. An unchanged size skips that work.
    if (fitted.pointSizeF() != font().pointSizeF()) {
        setFont(fitted);
    }
}

void HexView::setCaret(std::uint64_t offset) {
    // Taken before the change and compared after it, so the signal goes out only when the selected
    // range really differs. Moving the caret with nothing selected emits nothing.
    const auto before = m_state.selection();
    m_state.setCaret(offset, false, false);
    ensureCaretVisible();
    viewport()->update();
    if (before != m_state.selection()) {
        emit selectionChanged();
    }
}

void HexView::setSelection(std::uint64_t first, std::uint64_t last) {
    const auto before = m_state.selection();
    // The caret lands on last, so it is that end which is scrolled into view.
    m_state.selectRange(first, last);
    ensureCaretVisible();
    viewport()->update();
    if (before != m_state.selection()) {
        emit selectionChanged();
    }
}

void HexView::setShowAddress(bool show, bool redraw) {
    m_layout.setAddressVisible(show);
    // The address takes 8 + 2 cells, so the content width changes even when the caller wants no
    // redraw yet.
    updateScrollBars();
    if (redraw) {
        viewport()->update();
    }
}

void HexView::setShowAscii(bool show, bool redraw) {
    m_layout.setAsciiVisible(show);
    updateScrollBars();
    if (redraw) {
        viewport()->update();
    }
}

void HexView::addSelectionAction(QAction* action) {
    m_selectionActions.append(action);
}

// What is enabled is decided once, from the selection and clipboard at this moment, so a menu
// should be built for each showing. Without a parent given, the view itself becomes the parent.
std::unique_ptr<QMenu> HexView::createContextMenu(QWidget* parent) {
    auto menu = std::make_unique<QMenu>(parent != nullptr ? parent : this);
    const bool selected = m_state.hasSelection();
    const bool holdsBytes = !m_state.model().empty();
    // The clipboard may have no data object at all, hence the null test before it is asked for
    // formats.
    const QMimeData* clip = QGuiApplication::clipboard()->mimeData();
    const bool clipboardHasData =
        clip != nullptr && (clip->hasFormat(kOctetStream) || !clip->text().isEmpty());

    QAction* copyAction = menu->addAction(QStringLiteral("Copy"), this, &HexView::copy);
    copyAction->setEnabled(selected);
    QAction* pasteAction = menu->addAction(QStringLiteral("Paste"), this, &HexView::paste);
    pasteAction->setEnabled(holdsBytes && clipboardHasData);
    for (const QPointer<QAction>& action : m_selectionActions) {
        // The pointer reads as null once its action has been deleted, and the entry is then left
        // out.
        if (action != nullptr) {
            action->setEnabled(selected);
            // The menu does not take ownership of an action added this way, so it outlives the
            // menu. It also keeps the enabled state set above.
            menu->addAction(action.data());
        }
    }
    menu->addSeparator();
    QAction* all = menu->addAction(QStringLiteral("Select All"), this, &HexView::selectAll);
    all->setEnabled(holdsBytes);
    return menu;
}

void HexView::copy() {
    const std::vector<std::uint8_t> bytes = m_state.selectedBytes();
    // Without a selection the clipboard keeps what it had.
    if (bytes.empty()) {
        return;
    }
    auto mime = std::make_unique<QMimeData>();
    mime->setData(kOctetStream, QByteArray(reinterpret_cast<const char*>(bytes.data()),
                                           static_cast<qsizetype>(bytes.size())));
    // The same bytes as hex text, for programs that take only text; 0x41 0x0A becomes "41 0A".
    mime->setText(QString::fromStdString(FormatHexText(bytes)));
    // The clipboard takes ownership of the data, hence release().
    QGuiApplication::clipboard()->setMimeData(mime.release());
}

void HexView::paste() {
    const QMimeData* clip = QGuiApplication::clipboard()->mimeData();
    if (clip == nullptr || m_state.model().empty()) {
        return;
    }
    std::vector<std::uint8_t> bytes;
    // Raw bytes go first because copy() also leaves text: taking them gives the bytes back without
    // parsing.
    if (clip->hasFormat(kOctetStream)) {
        const QByteArray raw = clip->data(kOctetStream);
        bytes.assign(raw.begin(), raw.end());
    } else {
        // Text of hexadecimal pairs gives those bytes; any other text gives its own bytes.
        const std::string text = clip->text().toStdString();
        // "41 42" gives the two bytes 0x41 0x42, while "hello" is no hex text and gives its five
        // characters. Characters outside ASCII arrive as their UTF-8 bytes.
        bytes = ParseHexText(text).value_or(std::vector<std::uint8_t>(text.begin(), text.end()));
    }
    if (bytes.empty()) {
        return;
    }
    // Must be read before the paste, which drops the selection.
    const bool hadSelection = m_state.hasSelection();
    m_state.paste(bytes);
    ensureCaretVisible();
    viewport()->update();
    emit bytesEdited();
    if (hadSelection) {
        emit selectionChanged();
    }
}

void HexView::selectAll() {
    if (m_state.model().empty()) {
        return;
    }
    m_state.selectAll();
    viewport()->update();
    emit selectionChanged();
}

bool HexView::undo() {
    const bool hadSelection = m_state.hasSelection();
    // With no step left nothing has changed, so there is neither a repaint nor a signal.
    if (!m_state.undo()) {
        return false;
    }
    ensureCaretVisible();
    viewport()->update();
    emit bytesEdited();
    if (hadSelection) {
        emit selectionChanged();
    }
    return true;
}

void HexView::ensureCaretVisible() {
    const std::uint64_t row = HexLayout::rowOf(m_state.caret());
    const std::uint64_t first = firstVisibleRow();
    // Counts whole rows only, so a caret in the cut-off row at the bottom still causes a scroll.
    const std::uint64_t page = m_layout.pageRows(viewport()->height());
    if (row < first) {
        verticalScrollBar()->setValue(ToScrollValue(row));
    } else if (row >= first + page) {
        // Scrolls just far enough to make the caret's row the last whole one: with row 15 and a
        // page of 5, the top row becomes 11.
        verticalScrollBar()->setValue(ToScrollValue(row - page + 1));
    }
    const int column = HexLayout::columnOf(m_state.caret());
    const int left = m_layout.hexByteX(column);
    // With ascii shown, the right edge is that of the byte's character there, so the view tries to
    // show the byte in both columns.
    const int right = m_layout.asciiVisible() ? m_layout.asciiByteX(column) + m_layout.charWidth()
                                              : left + 2 * m_layout.charWidth();
    const int scrolled = horizontalScrollBar()->value();
    const int width = viewport()->width();
    if (left < scrolled) {
        // Scroll bars clamp the value to their range, so adding or taking off the margin needs no
        // check here.
        horizontalScrollBar()->setValue(left - m_layout.margin());
    } else if (right > scrolled + width) {
        horizontalScrollBar()->setValue(right - width + m_layout.margin());
    }
}

std::optional<HexLayout::Hit> HexView::hitAt(const QPoint& viewportPoint) const {
    // The layout counts x from the left edge of the content, so the part scrolled away is added
    // back.
    const int x = viewportPoint.x() + horizontalScrollBar()->value();
    const std::uint64_t first = firstVisibleRow();
    const int y = viewportPoint.y();
    std::uint64_t row = first;
    if (y >= 0) {
        row = first + static_cast<std::uint64_t>(y / m_layout.lineHeight());
    } else {
        // Above the viewport the division rounds up: y = -1 is already one row above the top,
        // where plain division would give 0.
        const auto above =
            static_cast<std::uint64_t>((-y + m_layout.lineHeight() - 1) / m_layout.lineHeight());
        // The comparison keeps the unsigned subtraction from wrapping; above the first row the
        // answer is row 0. Rows past the end are left to hitTest, which clamps them.
        row = first > above ? first - above : 0;
    }
    return m_layout.hitTest(x, row);
}

void HexView::paintEvent(QPaintEvent* event) {
    QPainter painter(viewport());
    painter.setFont(font());
    const auto rows = m_layout.visibleRows(firstVisibleRow(), viewport()->height());
    const std::optional<HexRange> selected = m_state.selection();
    const int lineHeight = m_layout.lineHeight();
    const int top = event->rect().top();
    const int bottom = event->rect().bottom();
    for (std::uint64_t i = 0; i < rows.count; ++i) {
        const int y = static_cast<int>(i) * lineHeight;
        // Rows wholly outside the area to be redrawn are skipped. Both ends count: bottom is the
        // last pixel row inside it.
        if (y + lineHeight <= top || y > bottom) {
            continue;
        }
        paintRow(painter, rows.first + i, y, selected);
    }
}

// Draws from back to front: address, then highlight and text for each run, and the caret last
// because it covers a digit already drawn. The row must exist, since the count of its bytes is an
// unsigned subtraction from the total.
void HexView::paintRow(QPainter& painter, std::uint64_t row, int y,
                       const std::optional<HexRange>& selected) {
    const QPalette& colours = palette();
    const int dx = -horizontalScrollBar()->value();
    const int charWidth = m_layout.charWidth();
    const int lineHeight = m_layout.lineHeight();
    // drawText takes the y of the baseline, not of the top of the row.
    const int baseline = y + QFontMetrics(font()).ascent();
    const std::uint64_t begin = row * HexLayout::kBytesPerRow;
    // The last row may be short: with 20 bytes, row 1 begins at 16 and has 4.
    const int count = static_cast<int>(
        std::min<std::uint64_t>(HexLayout::kBytesPerRow, m_layout.byteCount() - begin));
    const HexByteModel& model = m_state.model();

    if (m_layout.addressVisible()) {
        painter.setPen(colours.color(QPalette::PlaceholderText));
        painter.drawText(dx + m_layout.addressX(), baseline,
                         QStringLiteral("%1")
                             .arg(begin, HexLayout::kAddressDigits, 16, QLatin1Char('0'))
                             .toUpper());
    }

    // The row's text as drawn: two digits and a blank a byte, and the ASCII characters.
    QString hex(3 * HexLayout::kBytesPerRow, QLatin1Char(' '));
    QString ascii(HexLayout::kBytesPerRow, QLatin1Char(' '));
    int looks[HexLayout::kBytesPerRow] = {};
    for (int c = 0; c < count; ++c) {
        const std::uint64_t offset = begin + static_cast<std::uint64_t>(c);
        const std::uint8_t byte = model.byteAt(offset);
        hex[3 * c] = QLatin1Char(kDigits[byte >> 4]);
        hex[3 * c + 1] = QLatin1Char(kDigits[byte & 0x0F]);
        ascii[c] = QLatin1Char(AsciiOf(byte));
        // Both bits may be set at once; the value 3 is an edited byte inside the selection.
        looks[c] = (model.isEdited(offset) ? kLookEdited : 0) |
                   (selected && selected->contains(offset) ? kLookSelected : 0);
    }

    const auto penFor = [&](int look) {
        // The selection wins over the edited colour, so the text stays readable on the highlight.
        if ((look & kLookSelected) != 0) {
            return colours.color(QPalette::HighlightedText);
        }
        return (look & kLookEdited) != 0 ? editedColour() : colours.color(QPalette::Text);
    };
    // Runs of bytes that look alike: one background and one text call each.
    for (int c = 0; c < count;) {
        int end = c + 1;
        while (end < count && looks[end] == looks[c]) {
            ++end;
        }
        const int hexLeft = dx + m_layout.hexByteX(c);
        // Ends after the second digit of the run's last byte. Blanks between selected bytes are
        // highlighted, the one after the last is not.
        const int hexRight = dx + m_layout.hexByteX(end - 1) + 2 * charWidth;
        const int asciiLeft = dx + m_layout.asciiByteX(c);
        const int asciiRight = dx + m_layout.asciiByteX(end);
        if ((looks[c] & kLookSelected) != 0) {
            const QColor highlight = colours.color(QPalette::Highlight);
            painter.fillRect(QRect(hexLeft, y, hexRight - hexLeft, lineHeight), highlight);
            if (m_layout.asciiVisible()) {
                painter.fillRect(QRect(asciiLeft, y, asciiRight - asciiLeft, lineHeight),
                                 highlight);
            }
        }
        painter.setPen(penFor(looks[c]));
        for (int k = c; k < end;) {
            // A run that spans the group blank is drawn in its two halves.
            const int stop = (k < 8 && end > 8) ? 8 : end;
            // The string has no group blank while the layout does, so each half is placed by its
            // own x. A run from 5 to 10 is drawn as 5 to 7 and 8 to 10, each 3 * 3 - 1 = 8
            // characters, without the trailing blank.
            painter.drawText(dx + m_layout.hexByteX(k), baseline,
                             hex.mid(3 * k, 3 * (stop - k) - 1));
            k = stop;
        }
        if (m_layout.asciiVisible()) {
            painter.drawText(asciiLeft, baseline, ascii.mid(c, end - c));
        }
        c = end;
    }

    // The caret: the digit it stands on, inverted while the view has the focus.
    const std::uint64_t caret = m_state.caret();
    if (model.empty() || HexLayout::rowOf(caret) != row) {
        return;
    }
    const int column = HexLayout::columnOf(caret);
    const int nibble = m_state.caretOnLowNibble() ? 1 : 0;
    const QRect cell(dx + m_layout.hexByteX(column, nibble), y, charWidth, lineHeight);
    if (hasFocus()) {
        painter.fillRect(cell, colours.color(QPalette::Text));
        painter.setPen(colours.color(QPalette::Base));
        // The fill has covered the digit, so it is drawn again in the background colour.
        painter.drawText(cell.left(), baseline, hex.mid(3 * column + nibble, 1));
    } else {
        painter.setPen(colours.color(QPalette::Text));
        // drawRect with a one-pixel pen reaches one pixel past the rectangle's width and height;
        // the adjustment keeps the frame inside its cell.
        painter.drawRect(cell.adjusted(0, 0, -1, -1));
    }
    // A frame in the ascii column marks the same byte, with or without focus, as typing goes to
    // the hex digits.
    if (m_layout.asciiVisible()) {
        painter.setPen(colours.color(QPalette::Text));
        painter.drawRect(QRect(dx + m_layout.asciiByteX(column), y, charWidth, lineHeight)
                             .adjusted(0, 0, -1, -1));
    }
}

void HexView::resizeEvent(QResizeEvent* event) {
    QAbstractScrollArea::resizeEvent(event);
    // Above 0 only once fitFontToWidth() has stored a usable size. The font is fitted first,
    // because the scroll bar ranges depend on it.
    if (m_fitFromPointSize > 0) {
        applyFittedFont();
    }
    updateScrollBars();
}

void HexView::changeEvent(QEvent* event) {
    QAbstractScrollArea::changeEvent(event);
    if (event->type() == QEvent::FontChange) {
        // Cell size and scroll ranges come from the font, so every font change, from outside or
        // from applyFittedFont, ends up here.
        updateMetrics();
    }
}

// Standard shortcuts are tried first, then caret keys, then hex digits. A key that none of them
// takes goes on to the base class.
void HexView::keyPressEvent(QKeyEvent* event) {
    if (event->matches(QKeySequence::Copy)) {
        copy();
        return;
    }
    if (event->matches(QKeySequence::Paste)) {
        paste();
        return;
    }
    if (event->matches(QKeySequence::SelectAll)) {
        selectAll();
        return;
    }
    if (event->matches(QKeySequence::Undo)) {
        undo();
        return;
    }

    // Shift is not part of the choice of move: it combines with every caret key and extends the
    // selection.
    const bool extend = (event->modifiers() & Qt::ShiftModifier) != 0;
    const bool control = (event->modifiers() & Qt::ControlModifier) != 0;
    std::optional<HexMove> move;
    switch (event->key()) {
    case Qt::Key_Left:
        move = HexMove::Left;
        break;
    case Qt::Key_Right:
        move = HexMove::Right;
        break;
    case Qt::Key_Up:
        move = HexMove::Up;
        break;
    case Qt::Key_Down:
        move = HexMove::Down;
        break;
    case Qt::Key_PageUp:
        move = HexMove::PageUp;
        break;
    case Qt::Key_PageDown:
        move = HexMove::PageDown;
        break;
    case Qt::Key_Home:
        move = control ? HexMove::First : HexMove::RowStart;
        break;
    case Qt::Key_End:
        move = control ? HexMove::Last : HexMove::RowEnd;
        break;
    default:
        break;
    }
    if (move) {
        const auto before = m_state.selection();
        // A page is what the viewport holds in whole rows right now, so the step follows the
        // window's height.
        m_state.move(*move, extend, m_layout.pageRows(viewport()->height()));
        ensureCaretVisible();
        viewport()->update();
        if (before != m_state.selection()) {
            emit selectionChanged();
        }
        return;
    }

    const QString text = event->text();
    const bool plainTyping =
        (event->modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier)) == 0;
    // A single character below 0x80 fits a char unchanged. Control, Alt and Meta are excluded so
    // that their key combinations do not overwrite bytes.
    if (plainTyping && text.size() == 1 && text[0].unicode() < 0x80) {
        const bool hadSelection = m_state.hasSelection();
        // False for anything but a hex digit, or without bytes; the key then falls through to the
        // base class.
        if (m_state.typeDigit(static_cast<char>(text[0].unicode()))) {
            ensureCaretVisible();
            viewport()->update();
            emit bytesEdited();
            if (hadSelection) {
                emit selectionChanged();
            }
            return;
        }
    }
    QAbstractScrollArea::keyPressEvent(event);
}

void HexView::mousePressEvent(QMouseEvent* event) {
    const auto hit = hitAt(event->position().toPoint());
    // There is no hit only when the view holds no bytes.
    if (!hit) {
        return;
    }
    if (event->button() == Qt::RightButton) {
        // A right click inside the selection keeps it for the context menu.
        const auto selected = m_state.selection();
        if (selected && selected->contains(hit->offset)) {
            return;
        }
    }
    if (event->button() != Qt::LeftButton && event->button() != Qt::RightButton) {
        return;
    }
    const auto before = m_state.selection();
    const bool extend =
        event->button() == Qt::LeftButton && (event->modifiers() & Qt::ShiftModifier) != 0;
    // A right click outside the selection moves the caret there and drops the selection, so the
    // menu that follows refers to the new place.
    m_state.setCaret(hit->offset, hit->lowNibble, extend);
    if (event->button() == Qt::LeftButton) {
        // A drag selects from here, or, with Shift, from where the selection began.
        m_pressOffset = m_state.anchor().value_or(hit->offset);
        // A plain click selects nothing until the pointer reaches another byte. With Shift the
        // selection exists already, so the first move may change it at once.
        m_dragSelecting = extend;
    }
    viewport()->update();
    if (before != m_state.selection()) {
        emit selectionChanged();
    }
}

void HexView::mouseMoveEvent(QMouseEvent* event) {
    if (!m_pressOffset || (event->buttons() & Qt::LeftButton) == 0) {
        return;
    }
    const QPoint at = event->position().toPoint();
    // Dragging above or below the viewport scrolls a row at a time.
    if (at.y() < 0) {
        verticalScrollBar()->triggerAction(QAbstractSlider::SliderSingleStepSub);
    } else if (at.y() >= viewport()->height()) {
        verticalScrollBar()->triggerAction(QAbstractSlider::SliderSingleStepAdd);
    }
    // Looked up after the scroll, so the selection reaches into the row just brought into view.
    const auto hit = hitAt(at);
    // Small movements within the pressed byte do not start a selection. Once one has begun, coming
    // back to that byte shrinks it to one byte instead of ending it.
    if (!hit || (!m_dragSelecting && hit->offset == *m_pressOffset)) {
        return;
    }
    const auto before = m_state.selection();
    m_dragSelecting = true;
    m_state.selectRange(*m_pressOffset, hit->offset);
    viewport()->update();
    if (before != m_state.selection()) {
        emit selectionChanged();
    }
}

void HexView::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) {
        // Ends the drag but leaves the selection; later moves do nothing until the next press.
        m_pressOffset.reset();
        m_dragSelecting = false;
    }
}

void HexView::contextMenuEvent(QContextMenuEvent* event) {
    const std::unique_ptr<QMenu> menu = createContextMenu();
    // exec() returns only when the menu has closed, so the menu lives as long as it is needed and
    // is deleted on return.
    menu->exec(event->globalPos());
}

void HexView::focusInEvent(QFocusEvent* event) {
    QAbstractScrollArea::focusInEvent(event);
    // The caret is filled with the focus and only framed without it, so gaining or losing focus
    // needs a repaint.
    viewport()->update();
}

void HexView::focusOutEvent(QFocusEvent* event) {
    QAbstractScrollArea::focusOutEvent(event);
    viewport()->update();
}

} // namespace quilvorn::gui
