// The progress window: caption percentage, bar limits, Cancel, and the position kept in the
// profile.

#include "gui/app_profile.h"
#include "gui/widgets/progress_popup.h"

#include <QGuiApplication>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QSettings>
#include <QSignalSpy>
#include <QTest>

using quilvorn::gui::CProgressPopup;
using quilvorn::gui::GetProfileInt;
using quilvorn::gui::WriteProfileInt;

namespace {

QProgressBar* Bar(CProgressPopup& popup) {
    return popup.findChild<QProgressBar*>();
}
QPushButton* CancelButton(CProgressPopup& popup) {
    return popup.findChild<QPushButton*>();
}
QLabel* TextLabel(CProgressPopup& popup) {
    return popup.findChild<QLabel*>();
}

QPoint SavedPosition() {
    return {GetProfileInt("Settings", "X", -1), GetProfileInt("Settings", "Y", -1)};
}

} // namespace

class ProgressPopupTest : public QObject {
    Q_OBJECT

private slots:
    void init() { QSettings("Quilvorn", quilvorn::gui::ProgramBaseName()).clear(); }

    void captionPercentage_data() {
        QTest::addColumn<QList<int>>("positions");
        QTest::addColumn<QString>("caption");
        QTest::addColumn<int>("bar");
        QTest::addColumn<int>("captionChanges");
        QTest::newRow("0 first keeps the title") << QList<int>{0} << "Accessing media" << 0 << 0;
        QTest::newRow("50") << QList<int>{0, 50} << "Accessing media [50%]" << 50 << 1;
        QTest::newRow("50 twice") << QList<int>{50, 50} << "Accessing media [50%]" << 50 << 1;
        QTest::newRow("back to 0") << QList<int>{50, 0} << "Accessing media [0%]" << 0 << 2;
        QTest::newRow("2 per wait") << QList<int>{2, 4, 6} << "Accessing media [6%]" << 6 << 3;
        // (p + 0.5) truncated toward zero: -0.5 gives 0, -4.5 gives -4.
        QTest::newRow("-1") << QList<int>{-1} << "Accessing media" << 0 << 0;
        QTest::newRow("-5") << QList<int>{-5} << "Accessing media [-4%]" << 0 << 1;
        QTest::newRow("150") << QList<int>{150} << "Accessing media [150%]" << 100 << 1;
    }

    void captionPercentage() {
        QFETCH(QList<int>, positions);
        QFETCH(QString, caption);
        QFETCH(int, bar);
        QFETCH(int, captionChanges);
        CProgressPopup popup(nullptr, "Accessing media");
        QCOMPARE(popup.windowTitle(), QString("Accessing media"));
        QSignalSpy titles(&popup, &QWidget::windowTitleChanged);

        for (int position : positions) {
            popup.SetPos(position);
        }
        QCOMPARE(popup.windowTitle(), caption);
        QCOMPARE(Bar(popup)->value(), bar);
        QCOMPARE(titles.count(), captionChanges);
    }

    void setPosReturnsThePreviousBarPosition() {
        CProgressPopup popup(nullptr, "Dumping");
        QCOMPARE(popup.SetPos(30), 0);
        QCOMPARE(popup.SetPos(150), 30);
        QCOMPARE(popup.SetPos(10), 100);
    }

    void showsItselfAndTheText() {
        CProgressPopup popup(nullptr, "Accessing media");
        QVERIFY(popup.isVisible());
        popup.SetText("Determine media size...");
        QCOMPARE(TextLabel(popup)->text(), QString("Determine media size..."));
        popup.SetText("%s", std::string(600, 'x').c_str());
        QCOMPARE(TextLabel(popup)->text().size(), 511);
        popup.SetText(QString(700, 'y'));
        QCOMPARE(TextLabel(popup)->text().size(), 511);

        popup.HideCancel(1);
        QVERIFY(CancelButton(popup)->isHidden());
        popup.HideCancel(2);
        QVERIFY(!CancelButton(popup)->isHidden());
    }

    void cancelHidesAndKeepsThePosition() {
        CProgressPopup popup(nullptr, "Accessing media");
        popup.move(123, 77);
        QVERIFY(!popup.IsCancelled());

        QTest::mouseClick(CancelButton(popup), Qt::LeftButton);
        QVERIFY(popup.IsCancelled());
        QVERIFY(!popup.isVisible());
        QCOMPARE(SavedPosition(), QPoint(123, 77));

        // The next window starts where this one was.
        CProgressPopup next(nullptr, "Accessing media");
        QCOMPARE(next.pos(), QPoint(123, 77));
    }

    void destroyWindowKeepsThePositionAndEndsTheWindow() {
        CProgressPopup popup(nullptr, "Accessing media");
        popup.SetText("Reading from media, please wait...");
        popup.SetPos(20);
        popup.move(40, 50);
        popup.DestroyWindow();
        QCOMPARE(SavedPosition(), QPoint(40, 50));
        QVERIFY(!popup.isVisible());
        QVERIFY(!popup.windowExists());

        // Without a window nothing changes any more.
        popup.SetText("other");
        QCOMPARE(TextLabel(popup)->text(), QString("Reading from media, please wait..."));
        QCOMPARE(popup.SetPos(70), 20);
        QCOMPARE(popup.windowTitle(), QString("Accessing media [20%]"));
        popup.Show();
        QVERIFY(!popup.isVisible());
    }

    void destructorKeepsThePosition() {
        {
            CProgressPopup popup(nullptr, "Accessing media");
            popup.move(61, 62);
        }
        QCOMPARE(SavedPosition(), QPoint(61, 62));
    }

    void savedPositionOffTheScreenIsIgnored_data() {
        QTest::addColumn<int>("x");
        QTest::addColumn<int>("y");
        const QRect screen = QGuiApplication::primaryScreen()->geometry();
        QTest::newRow("x at the screen width") << screen.right() + 1 << 10;
        QTest::newRow("y beyond the screen height") << 10 << screen.bottom() + 50;
        QTest::newRow("negative x") << -1 << 10;
    }

    void savedPositionOffTheScreenIsIgnored() {
        QFETCH(int, x);
        QFETCH(int, y);
        WriteProfileInt("Settings", "X", x);
        WriteProfileInt("Settings", "Y", y);
        CProgressPopup popup(nullptr, "Accessing media");
        const QPoint centre = QGuiApplication::primaryScreen()->availableGeometry().center();
        QVERIFY2((popup.frameGeometry().center() - centre).manhattanLength() <= 2,
                 qPrintable(QString("window centre %1,%2")
                                .arg(popup.frameGeometry().center().x())
                                .arg(popup.frameGeometry().center().y())));
    }

    void centresOverTheCallingPage() {
        QWidget page;
        page.setGeometry(150, 120, 500, 300);
        page.show();
        QVERIFY(QTest::qWaitForWindowExposed(&page));
        CProgressPopup popup(&page, "Accessing media");
        popup.CenterWindow(&page);
        QVERIFY((popup.frameGeometry().center() - page.geometry().center()).manhattanLength() <= 2);
    }
};

QTEST_MAIN(ProgressPopupTest)
#include "progress_popup_test.moc"
