#pragma once

#include <QIcon>
#include <QTreeWidget>
#include <array>

class QAction;

namespace quilvorn::gui {

// The kind of a log line; the value is the index of its icon.
enum EventKind : int { EVENT_INFO = 0, EVENT_WARNING = 1, EVENT_ERROR = 2 };

// The running log at the bottom of the main window: one row per event with the time of day,
// the icon of its kind and the text. Rows are only ever appended. Its context menu copies the
// selected row or the whole log and asks to save the whole log (saveRequested: the window asks
// for the file), so that a list of bad sectors can be kept; a row's tool tip holds its full text.
class EventLog : public QTreeWidget {
    Q_OBJECT
public:
    // The kind of a row is kept under this role of column 0.
    static constexpr int KindRole = Qt::UserRole + 1;

    explicit EventLog(QWidget* parent = nullptr);

    void AddEvent(const QString& text, EventKind kind);

    // The whole log as text, a row a line: time, kind and text, separated by tabs.
    [[nodiscard]] QString allText() const;
    // The selected row, or the whole log, to the clipboard as allText() words it.
    void copySelected() const;
    void copyAll() const;

    [[nodiscard]] QAction* copyAction() const { return m_copy; }
    [[nodiscard]] QAction* copyAllAction() const { return m_copyAll; }
    [[nodiscard]] QAction* saveAction() const { return m_save; }

    // 60 dialog units high, the log's place in the window's layout.
    [[nodiscard]] QSize sizeHint() const override;
    // The header and the two newest lines: where the window is small the log still shows
    // what was said last.
    [[nodiscard]] QSize minimumSizeHint() const override;

signals:
    // Save Log... was chosen.
    void saveRequested();

protected:
    void resizeEvent(QResizeEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    std::array<QIcon, 3> m_kindIcons;
    QAction* m_copy = nullptr;
    QAction* m_copyAll = nullptr;
    QAction* m_save = nullptr;
};

// The local time as "%H:%M:%S", or an empty text when it cannot be had.
QString EventTimeText();

} // namespace quilvorn::gui
