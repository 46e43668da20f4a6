#include "gui/widgets/event_log.h"

#include "gui/dialog_units.h"
#include "gui/resources/pictures.h"

#include <QHeaderView>
#include <QPixmap>
#include <array>
#include <ctime>

namespace quilvorn::gui {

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
            m_kindIcons[static_cast<std::size_t>(kind)] = QIcon(strip.copy(kind * 16, 0, 16, 16));
        }
    }
}

void EventLog::AddEvent(const QString& text, EventKind kind) {
    auto* item = new QTreeWidgetItem(QStringList{EventTimeText(), text});
    if (kind >= 0 && kind < static_cast<int>(m_kindIcons.size())) {
        item->setIcon(0, m_kindIcons[static_cast<std::size_t>(kind)]);
    }
    item->setData(0, KindRole, static_cast<int>(kind));
    addTopLevelItem(item); // the list takes ownership
    scrollToItem(item, QAbstractItemView::EnsureVisible);
}

QSize EventLog::sizeHint() const {
    const DialogUnits units(font());
    return {units.x(272), units.y(60)};
}

void EventLog::resizeEvent(QResizeEvent* event) {
    QTreeWidget::resizeEvent(event);
    // "Time" takes a quarter of the width; "Event" the rest (at least three quarters).
    int quarter = viewport()->width() / 4;
    header()->resizeSection(0, quarter);
    header()->resizeSection(1, 3 * quarter);
}

} // namespace quilvorn::gui
