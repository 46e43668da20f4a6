// The main window's size at 200 % scale on a 1920 x 1080 screen: it opens wholly on the screen
// with the log in sight, shrinks below its designed size with every page's controls apart and
// inside their page, and gives what it grows by to the hex view and the charts.

#include "gui/busy_flag.h"
#include "gui/main_window.h"
#include "gui/pages/diagnose_page.h"
#include "gui/pages/inspect_page.h"
#include "gui/pages/speed_page.h"
#include "gui/widgets/chart_windows.h"
#include "gui/widgets/hex_view/hex_view.h"
#include "gui/widgets/tab_control.h"
#include "gui_test_support.h"
#include "support/sysfs_tree.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QScreen>
#include <QTemporaryDir>
#include <QTest>
#include <memory>

using quilvorn::gui::MainWindow;
using quilvorn::testing::FakeBlockDevice;
using quilvorn::testing::ScriptedPrompt;
using quilvorn::testing::SysfsTree;

namespace {

const std::vector<FakeBlockDevice> kReader = {
    {"sdb", "usb", true, 62333952, "Generic", "SD/MMC Reader", {"sdb1"}, {}},
};

struct Harness {
    explicit Harness(const quilvorn::storage::SystemRoots& roots)
        : window(std::make_unique<MainWindow>(roots, &prompt)) {
        window->show();
        QVERIFY(QTest::qWaitForWindowExposed(window.get()));
        QCoreApplication::processEvents();
    }
    ~Harness() { window->SetBusy(false); }

    ScriptedPrompt prompt;
    std::unique_ptr<MainWindow> window;
};

// Shows page index and lets the layouts settle.
QWidget* ShowPage(MainWindow& window, int index) {
    window.tabControl()->setCurrentIndex(index);
    QCoreApplication::processEvents();
    return window.GetPage(index);
}

QString Name(const QWidget& widget) {
    const QString text = widget.property("text").toString();
    return QString::fromLatin1(widget.metaObject()->className()) +
           (text.isEmpty() ? QString() : " \"" + text + "\"");
}

// Every shown control of the page lies inside it, and no two of them overlap.
void ControlsApartInside(const QWidget& page) {
    QList<const QWidget*> shown;
    for (const QWidget* child : page.findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
        if (child->isVisible() && !child->isWindow()) {
            shown << child;
        }
    }
    QVERIFY(!shown.isEmpty());
    for (int i = 0; i < shown.size(); ++i) {
        const QRect a = shown[i]->geometry();
        QVERIFY2(page.rect().contains(a),
                 qPrintable(Name(*shown[i]) + " outside the page of " +
                            QString("%1x%2").arg(page.width()).arg(page.height())));
        for (int j = i + 1; j < shown.size(); ++j) {
            QVERIFY2(!a.intersects(shown[j]->geometry()),
                     qPrintable(Name(*shown[i]) + " overlaps " + Name(*shown[j])));
        }
    }
}

} // namespace

class WindowSizeTest : public QObject {
    Q_OBJECT

private slots:
    void cleanup() { quilvorn::gui::g_bBusy = 0; }

    // A 1080-line screen at 200 % leaves 960 x 540 to the window: it opens inside, smaller
    // than designed, with the log whole on the screen.
    void opensOnTheScreenAt200Percent() {
        QScreen* screen = QGuiApplication::primaryScreen();
        QCOMPARE(screen->devicePixelRatio(), 2.0);
        const QRect available = screen->availableGeometry();
        QCOMPARE(available.size(), QSize(960, 540));

        SysfsTree tree(kReader);
        Harness h(tree.roots());
        MainWindow& window = *h.window;
        QVERIFY2(available.contains(window.frameGeometry()),
                 qPrintable(QString("%1,%2 %3x%4, min %5x%6")
                                .arg(window.frameGeometry().x())
                                .arg(window.frameGeometry().y())
                                .arg(window.frameGeometry().width())
                                .arg(window.frameGeometry().height())
                                .arg(window.minimumSizeHint().width())
                                .arg(window.minimumSizeHint().height())));
        QVERIFY(window.height() < window.sizeHint().height());
        const QWidget& log = *window.eventLog();
        const QRect logOnScreen(log.mapToGlobal(QPoint(0, 0)), log.size());
        QVERIFY(available.contains(logOnScreen));
        QVERIFY(log.height() >= log.minimumSizeHint().height());
        for (int i = 0; i < quilvorn::gui::TabControl::kPageCount; ++i) {
            ControlsApartInside(*ShowPage(window, i));
        }
    }

    // Made as small as it goes, every page still shows its controls apart and whole; the window
    // is then well below its designed size.
    void shrinksBelowTheDesignedSize() {
        SysfsTree tree(kReader);
        Harness h(tree.roots());
        MainWindow& window = *h.window;
        const QSize designed = window.sizeHint();
        window.resize(1, 1);
        QCoreApplication::processEvents();
        QVERIFY2(window.width() < designed.width() && window.height() < designed.height(),
                 qPrintable(QString("%1x%2 of %3x%4")
                                .arg(window.width())
                                .arg(window.height())
                                .arg(designed.width())
                                .arg(designed.height())));
        for (int i = 0; i < quilvorn::gui::TabControl::kPageCount; ++i) {
            ControlsApartInside(*ShowPage(window, i));
        }
    }

    // What the page grows by goes to the hex view, in rows and up to the font it started with,
    // and to the charts; made narrow, the view's font shrinks so that a whole row fits.
    void hexViewAndChartsUseTheRoom() {
        SysfsTree tree(kReader);
        Harness h(tree.roots());
        MainWindow& window = *h.window;
        auto* inspect = static_cast<quilvorn::gui::CInspectDialog*>(ShowPage(window, 2));
        quilvorn::gui::HexView& view = *inspect->hexView();
        // The view's font starts at the program's size.
        const qreal startFont = QApplication::font().pointSizeF();
        window.resize(1, 1);
        QCoreApplication::processEvents();
        const QSize smallPage = inspect->size();
        const QSize smallView = view.size();
        const qreal smallFont = view.font().pointSizeF();
        QVERIFY(smallFont < startFont);
        QVERIFY(view.layout().contentWidth() <= view.viewport()->width());

        window.resize(1600, 1200);
        QCoreApplication::processEvents();
        const QSize grownBy = inspect->size() - smallPage;
        QVERIFY(grownBy.width() > 500 && grownBy.height() > 300);
        QCOMPARE(view.size(), smallView + grownBy);
        QCOMPARE(view.font().pointSizeF(), startFont);

        auto* speed = static_cast<quilvorn::gui::CCardSpeedDlg*>(ShowPage(window, 1));
        QList<const QWidget*> charts;
        for (const QWidget* child : speed->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
            if (qobject_cast<const quilvorn::gui::CategoryChartWindow*>(child) != nullptr ||
                qobject_cast<const quilvorn::gui::RangeChartWindow*>(child) != nullptr) {
                charts << child;
            }
        }
        QCOMPARE(charts.size(), 2);
        for (const QWidget* chart : charts) {
            QVERIFY(chart->width() > speed->width() - 40);
            QVERIFY(chart->height() > speed->height() / 3);
        }
    }
};

// 200 % on one 1920 x 1080 screen of the offscreen platform, set before the application starts.
int main(int argc, char** argv) {
    QTemporaryDir config;
    const QString screens = config.filePath("screens.json");
    QFile file(screens);
    if (!file.open(QIODevice::WriteOnly) ||
        file.write(R"({"screens": [{"name": "1080p", "x": 0, "y": 0, "width": 1920, )"
                   R"("height": 1080, "logicalDpi": 96, "dpr": 1}]})") < 0) {
        return 2;
    }
    file.close();
    qputenv("QT_QPA_PLATFORM", ("offscreen:configfile=" + screens).toLocal8Bit());
    qputenv("QT_SCALE_FACTOR", "2");
    QApplication app(argc, argv);
    WindowSizeTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "window_size_test.moc"
