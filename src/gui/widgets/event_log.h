#pragma once

#include <QIcon>
#include <QTreeWidget>
#include <array>

namespace quilvorn::gui {

// The kind of a log line; the value is the index of its icon.
enum EventKind : int { EVENT_INFO = 0, EVENT_WARNING = 1, EVENT_ERROR = 2 };

// The running log at the bottom of the main window: one row per event with the time of day,
// the icon of its kind and the text. Rows are only ever appended.
class EventLog : public QTreeWidget {
    Q_OBJECT
public:
    // The kind of a row is kept under this role of column 0.
    static constexpr int KindRole = Qt::UserRole + 1;

    explicit EventLog(QWidget* parent = nullptr);

    void AddEvent(const QString& text, EventKind kind);

    // 60 dialog units high, the log's place in the window's layout.
    QSize sizeHint() const override;

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    std::array<QIcon, 3> m_kindIcons;
};

// The local time as "%H:%M:%S", or an empty text when it cannot be had.
QString EventTimeText();

} // namespace quilvorn::gui
