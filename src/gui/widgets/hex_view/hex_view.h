#pragma once

#include "gui/widgets/hex_view/hex_edit_state.h"
#include "gui/widgets/hex_view/hex_layout.h"

#include <QAbstractScrollArea>
#include <QList>
#include <QPointer>
#include <memory>
#include <optional>
#include <span>

class QAction;
class QMenu;

namespace quilvorn::gui {

// A hex view and editor over its own copy of some bytes: an address column (offsets from 0,
// 8 hexadecimal digits), the hex column and, when shown, an ASCII column. The user moves the
// caret and selects with the mouse and the keys (arrows, Page Up/Down, Home/End, Ctrl+Home/End,
// Shift to select), types hexadecimal digits over the bytes, copies, pastes over and undoes
// (Ctrl+Z) back to the last load. Edited bytes are drawn in another colour until the next
// load. Only the rows on screen are painted, so the length costs nothing but memory.
class HexView : public QAbstractScrollArea {
    Q_OBJECT
public:
    explicit HexView(QWidget* parent = nullptr);
    ~HexView() override;

    // Takes a copy of bytes, drops the selection and the edit marks, puts the caret on the
    // first byte and scrolls to the top; repaints now when redraw is set.
    void load(std::span<const std::byte> bytes, bool redraw = true);
    // Copies min(dest's length, held bytes) with the edits into dest; returns the bytes held.
    // NOLINTNEXTLINE(modernize-use-nodiscard): a copy first; the count is for who wants it
    std::uint64_t fetch(std::span<std::byte> dest) const { return m_state.fetch(dest); }

    // From now on the font follows the view's width: the largest size, from the present one
    // down to 6 points, at which a whole row with the ASCII column fits beside the vertical
    // scroll bar. Below 6 points the view scrolls sideways.
    void fitFontToWidth();

    void setShowAddress(bool show, bool redraw = true);
    void setShowAscii(bool show, bool redraw = true);
    [[nodiscard]] bool showsAddress() const { return m_layout.addressVisible(); }
    [[nodiscard]] bool showsAscii() const { return m_layout.asciiVisible(); }

    [[nodiscard]] const HexEditState& state() const { return m_state; }
    [[nodiscard]] const HexByteModel& model() const { return m_state.model(); }
    [[nodiscard]] const HexLayout& layout() const { return m_layout; }
    [[nodiscard]] std::optional<HexRange> selection() const { return m_state.selection(); }
    // Puts the caret on a byte's first digit, dropping the selection; scrolls it into view.
    void setCaret(std::uint64_t offset);
    // Selects first to last, both included, the caret on last; scrolls it into view.
    void setSelection(std::uint64_t first, std::uint64_t last);
    // The first row shown at the top of the viewport.
    [[nodiscard]] std::uint64_t firstVisibleRow() const;

    // A command of the context menu (after Paste) that needs a selection: greyed without one.
    // The view does not take ownership.
    void addSelectionAction(QAction* action);
    // The context menu as it would open now: "Copy", "Paste", the selection actions and
    // "Select All", each enabled or greyed.
    std::unique_ptr<QMenu> createContextMenu(QWidget* parent = nullptr);

    static QColor editedColour();

public slots:
    void copy();
    void paste();
    void selectAll();
    bool undo();

signals:
    void selectionChanged();
    // load() has replaced the bytes.
    void bytesLoaded();
    void bytesEdited();

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void updateMetrics();
    void applyFittedFont();
    void updateScrollBars();
    void ensureCaretVisible();
    [[nodiscard]] std::optional<HexLayout::Hit> hitAt(const QPoint& viewportPoint) const;
    void paintRow(QPainter& painter, std::uint64_t row, int y,
                  const std::optional<HexRange>& selected);

    HexEditState m_state;
    HexLayout m_layout;
    QList<QPointer<QAction>> m_selectionActions;
    std::optional<std::uint64_t> m_pressOffset; // left button down here, not yet released
    bool m_dragSelecting = false;
    qreal m_fitFromPointSize = 0; // the largest size the font is fitted to, 0: not fitted
};

} // namespace quilvorn::gui
