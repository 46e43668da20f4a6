// The drive information of the Diagnose page: the usage bar's picture, and the text and bar for
// a mounted file system, a blank medium, a file system that is not mounted, an empty reader
// and no drive at all, refreshed when the drive changes.

#include "diagnose_test_support.h"
#include "gui/pages/diagnose/bar_static.h"
#include "gui/widgets/drive_combo_box.h"

#include <QImage>
#include <QLabel>
#include <fstream>
#include <sys/statvfs.h>

using quilvorn::gui::CBarStatic;
using quilvorn::testing::DiagnoseHarness;
using quilvorn::testing::FakeBlockDevice;
using quilvorn::testing::MountedExt4;
using quilvorn::testing::ReaderWith;
using quilvorn::testing::ScratchDirectory;
using quilvorn::testing::SysfsTree;
namespace fs = std::filesystem;

namespace {

const QColor kRed(255, 0, 0);
const QColor kBlue(0, 0, 255);
const QColor kWhite(255, 255, 255);
const QColor kBackground(0, 128, 0);
constexpr int kWidth = 200;
constexpr int kHeight = 40;

QImage Render(CBarStatic& bar) {
    QImage image(kWidth, kHeight, QImage::Format_RGB32);
    image.fill(kBackground);
    bar.render(&image, QPoint(), QRegion(), QWidget::RenderFlags());
    return image;
}

// A sparse disk image of sizeBytes.
fs::path MakeImage(const fs::path& path, std::uint64_t sizeBytes) {
    std::ofstream out(path, std::ios::binary);
    out.seekp(static_cast<std::streamoff>(sizeBytes) - 1);
    out.put('\0');
    return path;
}

const FakeBlockDevice kEmptyReader{"sdb", "usb", true, 0, "Generic", "SD/MMC Reader", {}, {}};

constexpr std::uint64_t kMediumBytes = 16u << 20;

// Pixels of the bar's top rows (where its text is) in [left, right) that are pure blue.
int BlueIn(const QImage& image, int left, int right) {
    int blue = 0;
    for (int y = CBarStatic::kTopMargin + 1; y < CBarStatic::kTopMargin + 12; ++y) {
        for (int x = left; x < right; ++x) {
            blue += image.pixelColor(x, y) == kBlue ? 1 : 0;
        }
    }
    return blue;
}

} // namespace

class DiagnoseUsageTest : public QObject {
    Q_OBJECT

private slots:
    void cleanup() { quilvorn::gui::g_bBusy = 0; }

    void barPicture_data() {
        QTest::addColumn<int>("percent");
        QTest::addColumn<int>("stored");
        QTest::addColumn<int>("redUpTo"); // first column that is no longer red
        QTest::addColumn<int>("blueUpTo");
        QTest::newRow("empty") << 0 << 0 << 0 << kWidth;
        QTest::newRow("quarter") << 25 << 25 << 50 << kWidth;
        QTest::newRow("half") << 50 << 50 << 100 << kWidth;
        QTest::newRow("full") << 100 << 100 << kWidth << kWidth;
        QTest::newRow("below 0") << -5 << 0 << 0 << kWidth;
    }

    void barPicture() {
        QFETCH(int, percent);
        QFETCH(int, stored);
        QFETCH(int, redUpTo);
        QFETCH(int, blueUpTo);
        CBarStatic bar;
        bar.resize(kWidth, kHeight);
        bar.SetPercent(percent);
        QCOMPARE(bar.percent(), stored);
        const QImage image = Render(bar);

        const int y = 25;
        for (int x = 1; x < kWidth - 1; ++x) {
            const QColor expected = x < redUpTo ? kRed : x < blueUpTo ? kBlue : kBackground;
            QCOMPARE(image.pixelColor(x, y), expected);
        }
        // The outline, and the top 10 pixels left to the background.
        QCOMPARE(image.pixelColor(0, y), QColor(Qt::black));
        QCOMPARE(image.pixelColor(kWidth / 2, CBarStatic::kTopMargin), QColor(Qt::black));
        QCOMPARE(image.pixelColor(kWidth / 2, kHeight - 1), QColor(Qt::black));
        for (int row = 0; row < CBarStatic::kTopMargin; ++row) {
            QCOMPARE(image.pixelColor(kWidth / 2, row), kBackground);
        }
    }

    void barText() {
        CBarStatic bar;
        bar.resize(kWidth, kHeight);
        bar.SetText("Empty Drive");
        const QImage image = Render(bar);
        // White letters on blue, centred at the top of the bar.
        int white = 0;
        int whiteLeft = kWidth;
        int whiteRight = 0;
        for (int y = CBarStatic::kTopMargin; y < kHeight; ++y) {
            for (int x = 0; x < kWidth; ++x) {
                const QColor c = image.pixelColor(x, y);
                QVERIFY2(c.red() == c.green() || c == kBlue || c == QColor(Qt::black),
                         qPrintable(c.name()));
                if (c == kWhite) {
                    ++white;
                    whiteLeft = std::min(whiteLeft, x);
                    whiteRight = std::max(whiteRight, x);
                }
            }
        }
        QVERIFY(white > 10);
        // Centred by the text's advance, which the glyphs do not fill to its edges.
        QVERIFY(std::abs((whiteLeft + whiteRight) / 2 - kWidth / 2) <= 8);

        // The whole text is also the bar's tool tip, for a bar too narrow to show it whole.
        QCOMPARE(bar.toolTip(), QString("Empty Drive"));
    }

    // The text lies over the parts without a box of its own: the used part under it stays red.
    void barTextLeavesThePartsVisible() {
        CBarStatic bar;
        bar.resize(kWidth, kHeight);
        bar.SetPercent(50);
        bar.SetText("Mounted file systems: 12 of 16 MB");
        const QImage image = Render(bar);
        QCOMPARE(BlueIn(image, 1, kWidth / 2), 0);
        QVERIFY(BlueIn(image, kWidth / 2, kWidth - 1) > 0);
    }

    // Unknown usage: the bar is grey, neither used nor free.
    void barOfUnknownUsage() {
        CBarStatic bar;
        bar.resize(kWidth, kHeight);
        bar.SetUsageKnown(false);
        const QImage image = Render(bar);
        for (int x = 1; x < kWidth - 1; ++x) {
            const QColor c = image.pixelColor(x, 25);
            QVERIFY2(c.red() == c.green() && c.green() == c.blue() && c != QColor(Qt::black),
                     qPrintable(c.name()));
        }
    }

    void blankMediumAndEmptyReader() {
        ScratchDirectory scratch;
        FakeBlockDevice blank{"sdc", "usb", true, kMediumBytes / 512, "SanDisk", "Cruzer", {}, {}};
        blank.devNodeTarget = MakeImage(fs::path(scratch.path()) / "blank.img", kMediumBytes);
        SysfsTree tree({kEmptyReader, blank});
        DiagnoseHarness h(tree.roots());

        QCOMPARE(h.page->driveText()->text(), QString("Empty drive, no disk/card inserted"));
        QVERIFY(!h.page->driveText()->isHidden());
        QVERIFY(!h.page->usageBar()->isHidden());
        QCOMPARE(h.page->usageBar()->text(), QString("Empty Drive"));
        QCOMPARE(h.page->usageBar()->percent(), 0);

        // Choosing the other drive refreshes the information.
        QTest::keyClick(h.window->driveComboBox(), Qt::Key_Down);
        h.settle();
        // No file system: nothing is free or used, the size is all there is to say.
        QCOMPARE(h.page->driveText()->text(),
                 QString("Disk Size: 16 MB, Free: unknown (no file system)"));
        QCOMPARE(h.page->usageBar()->text(), QString("Unformatted/Bad Filesys"));
        QCOMPARE(h.page->usageBar()->percent(), 0);
        QVERIFY(!h.page->usageBar()->usageKnown());
    }

    void noDriveHidesTextAndBar() {
        SysfsTree tree({});
        DiagnoseHarness h(tree.roots());
        QVERIFY(h.page->driveText()->isHidden());
        QVERIFY(h.page->usageBar()->isHidden());
    }

    void mountedFileSystem() {
        std::string why;
        // A large reserve for root, so that counting it as free shows.
        auto medium = MountedExt4::create(kMediumBytes, &why, true, 25);
        QUILVORN_QSKIP_UNLESS(medium, why);
        // Some space in use.
        {
            std::ofstream out(medium->mountPoint() / "data.bin", std::ios::binary);
            const std::string block(1 << 20, 'x');
            for (int i = 0; i < 5; ++i) {
                out << block;
            }
        }
        ::sync();
        // The figures read as df's: root's reserve is not free to the user.
        const auto df = quilvorn::testing::runTool(
            {"df", "-m", "--output=used,avail", medium->mountPoint().string()});
        QCOMPARE(df.exitCode, 0);
        const QStringList figures =
            QString::fromStdString(df.output).split('\n').value(1).simplified().split(' ');
        QCOMPARE(figures.size(), 2);
        const int usedMB = figures[0].toInt();
        const int freeMB = figures[1].toInt();
        QVERIFY(usedMB >= 5);
        struct statvfs vfs {};
        QCOMPARE(::statvfs(medium->mountPoint().c_str(), &vfs), 0);
        QVERIFY(vfs.f_bavail < vfs.f_bfree);

        SysfsTree tree({ReaderWith(medium->devicePath(), kMediumBytes)});
        DiagnoseHarness h(tree.roots());
        QCOMPARE(h.page->driveText()->text(),
                 QString("Disk Used: %1 MB, Free: %2 MB").arg(usedMB).arg(freeMB));
        QCOMPARE(h.page->usageBar()->percent(), usedMB * 100 / (usedMB + freeMB));
        QVERIFY(h.page->usageBar()->usageKnown());
        // The figures leave out the file system's own structures; the bar says so.
        QCOMPARE(h.page->usageBar()->text(),
                 QString("Mounted file systems: %1 of 16 MB").arg(usedMB + freeMB));
        QVERIFY(!h.page->usageBar()->isHidden());
    }

    // A file system that is there but not mounted: its space is unknown, but it is no blank.
    void fileSystemNotMounted() {
        std::string why;
        auto medium = MountedExt4::create(kMediumBytes, &why, false);
        QUILVORN_QSKIP_UNLESS(medium, why);
        SysfsTree tree({ReaderWith(medium->devicePath(), kMediumBytes)});
        DiagnoseHarness h(tree.roots());
        QCOMPARE(h.page->driveText()->text(),
                 QString("Disk Size: 16 MB, Free: unknown (not mounted)"));
        QCOMPARE(h.page->usageBar()->text(), QString("Not mounted"));
        QVERIFY(!h.page->usageBar()->usageKnown());
    }
};

QTEST_MAIN(DiagnoseUsageTest)
#include "diagnose_usage_test.moc"
