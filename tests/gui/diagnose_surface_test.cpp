// The Diagnose page's live map of the card's surface, on a simulated card with a bad sector:
// filled in while the run goes, the bad cell drawn in its state's colour after it, and each
// cell's tool tip naming its range and what happened there.

#include "charts/surface_map_chart.h"
#include "diagnose_test_support.h"
#include "gui/pages/diagnose/surface_map_view.h"
#include "gui/widgets/picture_button.h"

#include <QHelpEvent>
#include <QToolTip>

using quilvorn::engines::SurfaceState;
using quilvorn::engines::TestOptions;
using quilvorn::testing::deviceFixturesUnavailableReason;
using quilvorn::testing::DiagnoseHarness;
using quilvorn::testing::ReaderWith;
using quilvorn::testing::SimCardConfig;
using quilvorn::testing::SimulatedCard;
using quilvorn::testing::SysfsTree;

namespace {

// At 512 bytes a sector the 32 MiB card has 65,536 sectors, so sector 20000 lies about a third of
// the way in, with good cells before and after it.
constexpr std::uint64_t kSector = 512;
constexpr std::uint64_t kCardBytes = 32u << 20;
constexpr std::uint64_t kBadSector = 20000;

// Shows the tool tip of the view's point as a pause of the mouse there does; its text.
QString ToolTipShownAt(quilvorn::gui::SurfaceMapView& view, const QPoint& point) {
    QHelpEvent help(QEvent::ToolTip, point, view.mapToGlobal(point));
    // sendEvent delivers before it returns, so the tip can be read on the next line without
    // waiting.
    QCoreApplication::sendEvent(&view, &help);
    return QToolTip::isVisible() ? QToolTip::text() : QString();
}

} // namespace

class DiagnoseSurfaceTest : public QObject {
    Q_OBJECT

private slots:
    void init() {
        const std::string why = deviceFixturesUnavailableReason();
        QUILVORN_QSKIP_UNLESS(why.empty(), why);
        // Options left by an earlier run must not steer this one; a missing file is no error here.
        std::filesystem::remove(quilvorn::testing::OptionsFile());
    }
    void cleanup() { quilvorn::gui::g_bBusy = 0; }

    void mapShowsTheBadCellAndItsTip() {
        SimCardConfig config;
        config.advertisedBytes = kCardBytes;
        config.bandwidthBytesPerSecond = 24u << 20; // a few seconds: the map fills as it goes
        // Exactly one sector's bytes fail to read: 20000 * 512 = 10,240,000 up to 10,240,512.
        config.readErrors = {{kBadSector * kSector, (kBadSector + 1) * kSector}};
        std::string why;
        auto card = SimulatedCard::create(config, &why);
        QUILVORN_QSKIP_UNLESS(card, why);
        TestOptions options;
        options.QuickTest = 0;
        // The run has to go on past the bad sector, as the cells behind it are expected to end up
        // Good.
        options.StopAtError = 0;
        quilvorn::testing::WriteOptions(options);
        // The card, the tree and the harness are destroyed in reverse order, so the window goes
        // before the devices it shows.
        SysfsTree tree({ReaderWith(card->devicePath(), kCardBytes)});
        DiagnoseHarness h(tree.roots());
        quilvorn::gui::SurfaceMapView* view = h.page->surfaceMap();
        QVERIFY(view != nullptr);
        QVERIFY(!view->isVisible()); // no run yet

        h.page->startButton()->click();
        QVERIFY(h.waitStarted());
        // waitStarted also returns true when the start gave up; only this check tells that the
        // worker runs.
        QVERIFY(h.page->isRunning());
        QVERIFY(view->isVisible());
        QCOMPARE(view->map().totalSectors(), kCardBytes / kSector);
        // Written cells show up while the run still goes.
        bool seenLive = false;
        QVERIFY(QTest::qWaitFor(
            [&] {
                // Noted only while the run goes and kept once seen: a cell that shows as written
                // after the end does not count.
                seenLive = seenLive || (h.page->isRunning() && view->map().cell(0).written);
                return !h.page->isRunning();
            },
            60000));
        QVERIFY(seenLive);
        QVERIFY(h.waitIdle());

        QVERIFY(view->isVisible());
        const auto& map = view->map();
        const std::size_t bad = map.cellOf(kBadSector);
        // One bad sector marks its whole cell, and no other.
        for (std::size_t i = 0; i < map.cellCount(); ++i) {
            QCOMPARE(map.state(i), i == bad ? SurfaceState::ReadError : SurfaceState::Good);
        }
        const QImage shown = view->grab().toImage();
        const QRect badRect = view->cellRect(bad);
        QVERIFY(!badRect.isEmpty());
        const QColor pixel = shown.pixelColor(badRect.center());
        QCOMPARE(pixel.rgb(), quilvorn::charts::SurfaceCellColour(map, bad).rgb());
        const int redHue = quilvorn::charts::SurfaceStateColour(SurfaceState::ReadError).hsvHue();
        // Hue is an angle, so the shorter way round counts: 358 and 2 differ by 356, and 360 - 356
        // = 4 still passes. This ties the pixel to the read error's colour, whatever shade the
        // cell has.
        QVERIFY2(std::min(std::abs(pixel.hsvHue() - redHue),
                          360 - std::abs(pixel.hsvHue() - redHue)) <= 4,
                 qPrintable(pixel.name()));

        const QString tip = ToolTipShownAt(*view, badRect.center());
        const auto& cell = map.cell(bad);
        // The range includes its last sector: 50 sectors from 100 on read as 100-149.
        QVERIFY2(tip.startsWith(QStringLiteral("Sectors %1-%2 (")
                                    .arg(cell.firstSector)
                                    .arg(cell.firstSector + cell.sectors - 1)),
                 qPrintable(tip));
        // The tip names the failing sector itself, not just the cell's range.
        QVERIFY2(tip.contains(QStringLiteral("Read error at sector %1: read failed: Input/output "
                                             "error")
                                  .arg(kBadSector)),
                 qPrintable(tip));
        QVERIFY2(tip.contains(QStringLiteral("MB/s")), qPrintable(tip));
        // Any cell but the bad one will do, since the loop above found them all Good.
        const std::size_t good = bad == 0 ? 1 : 0;
        QVERIFY(ToolTipShownAt(*view, view->cellRect(good).center())
                    .contains(QStringLiteral("Good: written and read back without errors")));
        // A point outside the cells gives an empty text.
        QCOMPARE(view->toolTipAt(QPoint(-5, -5)), QString());
    }
};

QTEST_MAIN(DiagnoseSurfaceTest)
#include "diagnose_surface_test.moc"
