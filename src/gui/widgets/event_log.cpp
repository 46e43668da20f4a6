/*
 * Shows a list of timed events, the newest at the bottom, and gives them out as tab-separated
 * text. AddEvent() stamps a row with the local time, stores its kind under KindRole and scrolls to
 * it. Copy, Copy All and Ctrl+C all build their lines with RowText(), which reads the kind back
 * from that role. Save Log only emits saveRequested; the widget writes no file itself.
 */
#include "gui/widgets/event_log.h"

#include "gui/dialog_units.h"
#include "gui/resources/pictures.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QHeaderView>
#include <QKeyEvent>
#include <QPixmap>
#include <algorithm>
#include <array>
#include <ctime>

namespace quilvorn::gui {

namespace {

// A kind other than warning or error is named Information.
QString KindName(int kind) {
    switch (kind) {
    case EVENT_WARNING:
        return QStringLiteral("Warning");
    case EVENT_ERROR:
        return QStringLiteral("Error");
    default:
        return QStringLiteral("Information");
    }
}

// The kind shows only as an icon in the list, so it is written out here between time and event:
// 12:30:05, Warning and the event text, with tabs between them and a newline at the end.
QString RowText(const QTreeWidgetItem& item) {
    return item.text(0) + QLatin1Char('\t') + KindName(item.data(0, EventLog::KindRole).toInt()) +
           QLatin1Char('\t') + item.text(1) + QLatin1Char('\n');
}

} // namespace

// Gives an empty text when the clock or the conversion to local time fails; AddEvent() then still
// adds its row, with a blank time.
QString EventTimeText() {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    if (now == static_cast<std::time_t>(-1) || localtime_r(&now, &local) == nullptr) {
        return {};
    }
    std::array<char, 128> buffer{};
    std::size_t length = std::strftime(buffer.data(), buffer.size(), "%H:%M:%S", &local);
    return QString::fromLatin1(buffer.data(), static_cast<qsizetype>(length));
}

EventLog::EventLog(QWidget* parent) : QTreeWidget(parent) {
    setColumnCount(2);
    setHeaderLabels({QStringLiteral("Time"), QStringLiteral("Event")});
    setRootIsDecorated(false);
    // Lets Qt measure one row instead of each, which keeps a long log quick.
    setUniformRowHeights(true);
    setItemsExpandable(false);
    setSelectionBehavior(QAbstractItemView::SelectRows);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setAllColumnsShowFocus(true);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setIconSize(QSize(16, 16));
    header()->setSectionsMovable(false);
    header()->setStretchLastSection(true);
    header()->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);

    // Bitmap 130 holds the three 16 x 16 icons side by side, in the order of the kinds.
    QPixmap strip = QPixmap::fromImage(LoadPicture(kEventKindIcons));
    for (int kind = 0; kind < static_cast<int>(m_kindIcons.size()); ++kind) {
        if (!strip.isNull()) {
            // Kind 1 is cut from x = 16 to 31. If the strip did not load, the icons stay empty and
            // rows show none.
            m_kindIcons[static_cast<std::size_t>(kind)] = QIcon(strip.copy(kind * 16, 0, 16, 16));
        }
    }

    m_copy = new QAction(QStringLiteral("&Copy"), this);
    m_copyAll = new QAction(QStringLiteral("Copy &All"), this);
    m_save = new QAction(QStringLiteral("&Save Log..."), this);
    m_save->setShortcut(QKeySequence::Save);
    // The save shortcut works only while the list itself has the focus.
    m_save->setShortcutContext(Qt::WidgetShortcut);
    addActions({m_copy, m_copyAll, m_save});
    setContextMenuPolicy(Qt::ActionsContextMenu);
    connect(m_copy, &QAction::triggered, this, &EventLog::copySelected);
    connect(m_copyAll, &QAction::triggered, this, &EventLog::copyAll);
    connect(m_save, &QAction::triggered, this, &EventLog::saveRequested);
}

QString EventLog::allText() const {
    QString text;
    for (int i = 0; i < topLevelItemCount(); ++i) {
        text += RowText(*topLevelItem(i));
    }
    return text;
}

void EventLog::copySelected() const {
    const QList<QTreeWidgetItem*> selected = selectedItems();
    // With no row selected the clipboard keeps what it had.
    if (!selected.isEmpty()) {
        QApplication::clipboard()->setText(RowText(*selected.front()));
    }
}

void EventLog::copyAll() const {
    QApplication::clipboard()->setText(allText());
}

void EventLog::keyPressEvent(QKeyEvent* event) {
    // Ctrl+C copies the row in the same words as Copy All, not the view's cell text.
    if (event->matches(QKeySequence::Copy)) {
        copySelected();
        return;
    }
    QTreeWidget::keyPressEvent(event);
}

void EventLog::AddEvent(const QString& text, EventKind kind) {
    auto* item = new QTreeWidgetItem(QStringList{EventTimeText(), text});
    // Guards the array index: a kind without an icon still gets its row.
    if (kind >= 0 && kind < static_cast<int>(m_kindIcons.size())) {
        item->setIcon(0, m_kindIcons[static_cast<std::size_t>(kind)]);
    }
    item->setData(0, KindRole, static_cast<int>(kind));
    item->setToolTip(1, text); // a long line is cut in the column
    addTopLevelItem(item);     // the list takes ownership
    scrollToItem(item, QAbstractItemView::EnsureVisible);
}

QSize EventLog::sizeHint() const {
    // Dialog units scale with the font, so the preferred size grows with it.
    const DialogUnits units(font());
    return {units.x(272), units.y(60)};
}

QSize EventLog::minimumSizeHint() const {
    constexpr int kLines = 2;
    // A row is as high as the taller of text and icon, plus 4 pixels: a 17-pixel font with
    // 16-pixel icons gives 21, so two rows need 42 besides the header and the frame.
    const int line = std::max(fontMetrics().height(), iconSize().height()) + 4;
    return {QTreeWidget::minimumSizeHint().width(),
            2 * frameWidth() + header()->sizeHint().height() + kLines * line};
}

void EventLog::resizeEvent(QResizeEvent* event) {
    QTreeWidget::resizeEvent(event);
    // "Time" takes a quarter of the width; "Event" the rest (at least three quarters).
    int quarter = viewport()->width() / 4;
    header()->resizeSection(0, quarter);
    // A viewport 403 pixels wide gives 100 and 300; the stretched last section takes up the 3
    // pixels lost in the integer division.
    header()->resizeSection(1, 3 * quarter);
}

} // namespace quilvorn::gui
