// The event log: rows in call order with time, kind icon and text; columns; scrolling.

#include "gui/resources/pictures.h"
#include "gui/widgets/event_log.h"

#include <QHeaderView>
#include <QRegularExpression>
#include <QScrollBar>
#include <QTest>

using quilvorn::gui::EVENT_ERROR;
using quilvorn::gui::EVENT_INFO;
using quilvorn::gui::EVENT_WARNING;
using quilvorn::gui::EventKind;
using quilvorn::gui::EventLog;

// Feeds a fresh EventLog in the widget tests and reads it back through the tree widget interface:
// items for text, role data and icons, item rectangles and the viewport for geometry. Tests that
// measure or click first show the widget and wait for its exposure, because column widths and row
// rectangles are settled by the layout. No state is shared between the slots, so their order does
// not matter.
class EventLogTest : public QObject {
    Q_OBJECT

private slots:
    void timeOfDayFormat() {
        // Zero padding fixes the text at eight characters, 00:00:00 to 23:59:59, which lets the
        // row test compare times as plain strings.
        QVERIFY(QRegularExpression("^([01][0-9]|2[0-3]):[0-5][0-9]:[0-5][0-9]$")
                    .match(quilvorn::gui::EventTimeText())
                    .hasMatch());
    }

    void rowsKeepCallOrderWithKindIcons() {
        EventLog log;
        const QImage strip = quilvorn::gui::LoadPicture(quilvorn::gui::kEventKindIcons);
        // Three icons of 16 pixels side by side; the kind's number picks one, so the size is
        // checked before parts are cut out below.
        QCOMPARE(strip.size(), QSize(48, 16));
        // The first and last events are equal on purpose: a log that merged repeats would end with
        // four rows.
        const std::vector<std::pair<QString, EventKind>> events = {
            {"Test started.", EVENT_INFO},
            {"Unable to determine addressable size.", EVENT_ERROR},
            {"No drives selected.", EVENT_WARNING},
            {"", EVENT_INFO}, // an empty text still gives a row with time and icon
            {"Test started.", EVENT_INFO},
        };
        for (const auto& [text, kind] : events) {
            log.AddEvent(text, kind);
        }

        QCOMPARE(log.topLevelItemCount(), int(events.size()));
        QString previousTime;
        for (int row = 0; row < log.topLevelItemCount(); ++row) {
            const QTreeWidgetItem* item = log.topLevelItem(row);
            const auto& [text, kind] = events[std::size_t(row)];
            QCOMPARE(item->text(1), text);
            QCOMPARE(item->text(0).size(), 8);
            // Rows added within one second share a time, so equal neighbours are accepted.
            QVERIFY(previousTime.isEmpty() || previousTime <= item->text(0));
            previousTime = item->text(0);
            QCOMPARE(item->data(0, EventLog::KindRole).toInt(), int(kind));
            // The row's icon is the kind's 16 x 16 part of the strip.
            const QImage icon =
                item->icon(0).pixmap(16, 16).toImage().convertToFormat(QImage::Format_ARGB32);
            // QImage equality also compares the pixel format, hence the same conversion on both
            // sides. A kind numbered 2 is cut from x 32 to 47.
            QCOMPARE(icon,
                     strip.copy(int(kind) * 16, 0, 16, 16).convertToFormat(QImage::Format_ARGB32));
        }
    }

    void columnsSplitTheWidth() {
        EventLog log;
        QCOMPARE(log.headerItem()->text(0), QString("Time"));
        QCOMPARE(log.headerItem()->text(1), QString("Event"));
        log.resize(437, 150);
        log.show();
        QVERIFY(QTest::qWaitForWindowExposed(&log));
        const int width = log.viewport()->width();
        // The viewport's width counts, without the frame. At 435 pixels the time column gets 108
        // and the event column at least 324; the remainder of the division may stay unused, but
        // the sum must not pass the width.
        QCOMPARE(log.header()->sectionSize(0), width / 4);
        QVERIFY(log.header()->sectionSize(1) >= 3 * (width / 4));
        QVERIFY(log.header()->sectionSize(0) + log.header()->sectionSize(1) <= width);
    }

    void newestRowIsScrolledIntoView() {
        EventLog log;
        log.resize(300, 120);
        log.show();
        QVERIFY(QTest::qWaitForWindowExposed(&log));
        for (int i = 0; i < 200; ++i) {
            log.AddEvent(QString("line %1").arg(i), EVENT_INFO);
            if (i % 50 == 49) {
                // Lets pending layout and scrolling happen before the newest row's rectangle is
                // read; a partly visible row is enough.
                QCoreApplication::processEvents();
                const QTreeWidgetItem* newest = log.topLevelItem(log.topLevelItemCount() - 1);
                QVERIFY(log.visualItemRect(newest).intersects(log.viewport()->rect()));
            }
        }
        QVERIFY(log.verticalScrollBar()->value() > 0);
    }

    void rowSelectionSpansBothColumns() {
        EventLog log;
        log.AddEvent("first", EVENT_INFO);
        log.AddEvent("second", EVENT_ERROR);
        log.resize(300, 120);
        log.show();
        QVERIFY(QTest::qWaitForWindowExposed(&log));
        const QTreeWidgetItem* second = log.topLevelItem(1);
        QTest::mouseClick(log.viewport(), Qt::LeftButton, {}, log.visualItemRect(second).center());
        const QModelIndexList selected = log.selectionModel()->selectedIndexes();
        // The click lands in a single cell, yet both cells of row 1 must be selected.
        QCOMPARE(selected.size(), 2);
        for (const QModelIndex& index : selected) {
            QCOMPARE(index.row(), 1);
        }
    }
};

// Widgets and pixmaps need the application object that this macro creates.
QTEST_MAIN(EventLogTest)
#include "event_log_test.moc"
