// The Bench and History windows on simulated cards in fixture readers: a good and a fake card
// benched at once end with their own verdicts, a card pulled out mid-run ends only its own row,
// and all go into a temporary history, where the History window finds them by serial, shows a
// card tested again as seen before, and exports CSV. Start on insertion asks once, naming the
// slot, and tests the card put into it as udev tells of it.

#include "gui/bench/bench_window.h"
#include "gui/bench/history_window.h"
#include "gui/bench/history_worker.h"
#include "gui_test_support.h"
#include "storage/units.h"
#include "support/simulated_media.h"
#include "support/udev_daemon.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QTableWidget>
#include <QTemporaryDir>
#include <filesystem>

using quilvorn::gui::BenchWindow;
using quilvorn::gui::HistoryWindow;
using quilvorn::gui::HistoryWorker;
using quilvorn::gui::PromptAnswer;
using quilvorn::testing::deviceFixturesUnavailableReason;
using quilvorn::testing::FakeBlockDevice;
using quilvorn::testing::LoopDevice;
using quilvorn::testing::ScriptedPrompt;
using quilvorn::testing::ServicesTurn;
using quilvorn::testing::SimCardConfig;
using quilvorn::testing::SimulatedCard;
using quilvorn::testing::SysfsTree;
using quilvorn::testing::UdevDaemon;

namespace {

using quilvorn::storage::kMiB;
// An upper bound, not a delay: the QTRY macros poll and go on as soon as their condition holds, so
// only a failing run waits the full two minutes.
constexpr int kBenchTimeoutMs = 120000;

// Describes a USB reader whose node leads to the simulated card. Only the advertised size goes in,
// so a fake card looks as large here as it claims to be.
FakeBlockDevice reader(const std::string& name, const SimulatedCard& card) {
    FakeBlockDevice d;
    d.name = name;
    d.transport = "usb";
    d.removable = true;
    // Counted in 512-byte sectors: 16 MiB gives 32768, and the fake card's claimed 32 MiB gives
    // 65536 although it holds 8 MiB.
    d.sizeSectors = card.config().advertisedBytes / 512;
    d.vendor = "Generic";
    d.model = "SD Reader";
    d.devNodeTarget = card.devicePath();
    return d;
}

// A table has no item where nothing was ever set; that reads as an empty string, so comparing with
// QString() covers both a missing and a blank cell.
QString cell(const QTableWidget* table, int row, int column) {
    const auto* item = table->item(row, column);
    return item ? item->text() : QString();
}

} // namespace

class BenchWindowTest : public QObject {
    Q_OBJECT
private slots:
    void goodAndFakeCardsEndInTheHistory();
    void startOnInsertionAsksOnceAndTestsTheCard();
};

void BenchWindowTest::goodAndFakeCardsEndInTheHistory() {
    const std::string unavailable = deviceFixturesUnavailableReason();
    // A machine that cannot provide the device fixtures skips the test instead of failing it.
    QUILVORN_QSKIP_UNLESS(unavailable.empty(), unavailable);
    SimCardConfig goodConfig;
    goodConfig.advertisedBytes = 16 * kMiB;
    SimCardConfig fakeConfig;
    fakeConfig.advertisedBytes = 32 * kMiB;
    // A quarter of what is advertised: 24 of the 32 MiB have nothing behind them, which the
    // capacity check has to find out.
    fakeConfig.realBytes = 8 * kMiB;
    std::string why;
    auto good = SimulatedCard::create(goodConfig, &why);
    QUILVORN_QSKIP_UNLESS(good, why);
    auto fake = SimulatedCard::create(fakeConfig, &why);
    QUILVORN_QSKIP_UNLESS(fake, why);
    SimCardConfig slowConfig; // pulled out while its diagnosis runs
    slowConfig.advertisedBytes = 64 * kMiB;
    // At this rate one pass over 64 MiB takes more than eight seconds, which leaves time to pull
    // the card while its run is still going.
    slowConfig.bandwidthBytesPerSecond = 8'000'000;
    auto slow = SimulatedCard::create(slowConfig, &why);
    QUILVORN_QSKIP_UNLESS(slow, why);
    // All three readers are there from the start, so the rows found below stay valid for both
    // runs; the slow card just stays unselected in the first.
    SysfsTree tree({reader("sdx", *good), reader("sdy", *fake), reader("sdz", *slow)});
    tree.setAttribute("sdx", "device/serial", "GOOD0001");
    tree.setAttribute("sdy", "device/serial", "FAKE0002");
    tree.setAttribute("sdz", "device/serial", "PULL0003");
    const auto roots = tree.roots();
    const std::string goodSlot = (roots.dev / "sdx").string();
    const std::string fakeSlot = (roots.dev / "sdy").string();

    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    // Set before the first window is built, so that slot names are kept in the temporary folder
    // and not in the user's own configuration.
    qputenv("XDG_CONFIG_HOME", folder.filePath("config").toLocal8Bit()); // slot names
    quilvorn::history::HistoryLocation location;
    location.sqliteFile = folder.filePath("history.sqlite").toStdString();
    // Declared after the folder and before the windows: destruction runs in reverse, so the worker
    // outlives the windows that refer to it, and the folder outlives the worker.
    HistoryWorker history(location);
    ScriptedPrompt prompt;
    // No journal folder: the capacity check erases, as the question says.
    BenchWindow bench(roots, prompt, history, {});
    QCOMPARE(bench.rowCount(), 3);
    const int goodRow = bench.rowOf(goodSlot);
    const int fakeRow = bench.rowOf(fakeSlot);
    const int slowRow = bench.rowOf((roots.dev / "sdz").string());
    QVERIFY(goodRow >= 0 && fakeRow >= 0 && slowRow >= 0);
    // The class check is offered greyed.
    QCOMPARE(bench.testChoice()->count(), 3);

    // A name typed for a slot stays with its place: the next window shows it again.
    QVERIFY(bench.table()->item(goodRow, BenchWindow::NameColumn)->flags() & Qt::ItemIsEditable);
    QVERIFY(!(bench.table()->item(goodRow, BenchWindow::SlotColumn)->flags() & Qt::ItemIsEditable));
    // The blanks around the name are deliberate: the second window must show it without them.
    bench.table()->item(goodRow, BenchWindow::NameColumn)->setText(QStringLiteral(" Left 1 "));
    {
        BenchWindow again(roots, prompt, history, {});
        QCOMPARE(cell(again.table(), again.rowOf(goodSlot), BenchWindow::NameColumn),
                 QStringLiteral("Left 1"));
        // The name belongs to one slot only; its neighbour still has none.
        QCOMPARE(cell(again.table(), again.rowOf(fakeSlot), BenchWindow::NameColumn), QString());
    }

    // No: nothing starts.
    bench.table()->clearSelection();
    bench.table()->selectRow(goodRow);
    // selectRow can replace the selection, so the second row is added through the selection model:
    // Select without Clear keeps the first row, and Rows widens the index in column 0 to the whole
    // row.
    bench.table()->selectionModel()->select(bench.table()->model()->index(fakeRow, 0),
                                            QItemSelectionModel::Select |
                                                QItemSelectionModel::Rows);
    // The script holds this single answer. The first start uses it up, and the second start is
    // expected to be agreed to without one.
    prompt.answers = {PromptAnswer::No};
    bench.StartSelected();
    QCOMPARE(prompt.requests.size(), std::size_t(1));
    QVERIFY(!bench.running());
    QCOMPARE(cell(bench.table(), goodRow, BenchWindow::VerdictColumn), QString());

    // Yes: one question named both cards, and each row gets its own verdict.
    bench.StartSelected();
    // The count is cumulative: one question refused before and one now. Asking for each card would
    // have made it three.
    QCOMPARE(prompt.requests.size(), std::size_t(2));
    const QString question = prompt.requests.back().text;
    QVERIFY2(question.contains(QString::fromStdString(goodSlot)) &&
                 question.contains(QString::fromStdString(fakeSlot)) &&
                 question.contains(QStringLiteral("all data on them will be lost")),
             qPrintable(question));
    QVERIFY(bench.running());
    // The end of the runs is not enough, because the later steps read the history: both records
    // must have settled too. The macro keeps the event loop turning meanwhile, so that results can
    // arrive.
    QTRY_VERIFY_WITH_TIMEOUT(!bench.running() && bench.recordsSettled() == 2, kBenchTimeoutMs);
    QCOMPARE(cell(bench.table(), goodRow, BenchWindow::VerdictColumn), QStringLiteral("Passed"));
    QCOMPARE(cell(bench.table(), fakeRow, BenchWindow::VerdictColumn),
             QStringLiteral("Fake capacity"));
    // Checks only that a pass and a fake can be told apart by colour, not which colours they have.
    QVERIFY(bench.table()->item(goodRow, BenchWindow::VerdictColumn)->foreground().color() !=
            bench.table()->item(fakeRow, BenchWindow::VerdictColumn)->foreground().color());
    const QString details = bench.RowDetails(fakeRow);
    QVERIFY2(details.contains(QStringLiteral("\"verdict\": \"fake\"")) &&
                 details.contains(QStringLiteral("FAKE0002")),
             qPrintable(details));

    // The good card again, beside a card pulled out mid-run: the history has seen the good
    // card, and the pulled card ends only its own row.
    bench.testChoice()->setCurrentIndex(1);
    bench.table()->clearSelection();
    bench.table()->selectRow(goodRow);
    bench.table()->selectionModel()->select(bench.table()->model()->index(slowRow, 0),
                                            QItemSelectionModel::Select |
                                                QItemSelectionModel::Rows);
    bench.StartSelected();
    QVERIFY(bench.running());
    // A rate in the slow row shows that its test is really under way; shrinking the card earlier
    // could end it before any transfer.
    QTRY_VERIFY_WITH_TIMEOUT(!cell(bench.table(), slowRow, BenchWindow::RateColumn).isEmpty(),
                             kBenchTimeoutMs);
    // Cutting the device to zero bytes stands for pulling the card out. The result is a reason
    // text, empty when it worked.
    QCOMPARE(slow->resize(0), std::string());
    // Four in all: two records from the first run and two from this one, so the pulled card leaves
    // a record as well.
    QTRY_VERIFY_WITH_TIMEOUT(!bench.running() && bench.recordsSettled() == 4, kBenchTimeoutMs);
    QCOMPARE(cell(bench.table(), slowRow, BenchWindow::VerdictColumn),
             QStringLiteral("Card removed"));
    QCOMPARE(cell(bench.table(), goodRow, BenchWindow::VerdictColumn), QStringLiteral("Passed"));
    QCOMPARE(cell(bench.table(), goodRow, BenchWindow::TestColumn),
             QStringLiteral("full diagnose with the stamped pattern"));
    // This rests on the first run's record for the same serial, which is why that run had to
    // settle first.
    QVERIFY2(cell(bench.table(), goodRow, BenchWindow::CardColumn).contains("seen before"),
             qPrintable(cell(bench.table(), goodRow, BenchWindow::CardColumn)));

    // The History window finds each card by its serial.
    HistoryWindow window(prompt, history);
    // The window queries once by itself when opened. Each search or export below adds one answer,
    // and waiting for the exact count keeps a check from reading the table of the query before.
    QTRY_COMPARE_WITH_TIMEOUT(window.answers(), 1, 10000);
    // The good card twice, the fake and the pulled card once each.
    QCOMPARE(window.table()->rowCount(), 4);
    window.serialField()->setText(QStringLiteral("FAKE0002"));
    window.Search();
    QTRY_COMPARE_WITH_TIMEOUT(window.answers(), 2, 10000);
    QCOMPARE(window.table()->rowCount(), 1);
    QCOMPARE(cell(window.table(), 0, HistoryWindow::VerdictColumn), QStringLiteral("fake"));
    QCOMPARE(cell(window.table(), 0, HistoryWindow::DeviceColumn),
             QString::fromStdString(fakeSlot));
    QCOMPARE(cell(window.table(), 0, HistoryWindow::SeenColumn), QString());
    window.serialField()->setText(QStringLiteral("GOOD0001"));
    window.Search();
    QTRY_COMPARE_WITH_TIMEOUT(window.answers(), 3, 10000);
    QCOMPARE(window.table()->rowCount(), 2);
    QVERIFY2(cell(window.table(), 0, HistoryWindow::SlotColumn).startsWith("Left 1"),
             qPrintable(cell(window.table(), 0, HistoryWindow::SlotColumn)));
    QCOMPARE(cell(window.table(), 0, HistoryWindow::SeenColumn), QString());
    // The rows come oldest first: the first test has nothing before it, the second counts one
    // earlier test.
    QVERIFY(cell(window.table(), 1, HistoryWindow::SeenColumn).startsWith("seen before: 1"));

    // CSV of what is shown: the good card's two tests.
    const QString csv = folder.filePath("tests.csv");
    window.ExportCsv(csv);
    QTRY_COMPARE_WITH_TIMEOUT(window.answers(), 4, 10000);
    QFile file(csv);
    QVERIFY2(file.open(QIODevice::ReadOnly), qPrintable(window.status()->text()));
    const QString text = QString::fromUtf8(file.readAll());
    // Three line ends: the heading and the two tests.
    QCOMPARE(text.count(QStringLiteral("\r\n")), 3);
    QCOMPARE(text.count(QStringLiteral("GOOD0001")) >= 2, true);
    QVERIFY(!text.contains(QStringLiteral("FAKE0002")));
}

// The slot starts empty and the box is agreed to; then the reader gets a size and udev reports a
// change, and the test must start with no click and no further question.
void BenchWindowTest::startOnInsertionAsksOnceAndTestsTheCard() {
    std::string why = deviceFixturesUnavailableReason();
    QUILVORN_QSKIP_UNLESS(why.empty(), why);
    auto turn = ServicesTurn::take(&why);
    QVERIFY2(turn, why.c_str());
    // The tree starts empty because its root is needed for the udev log; the reader is added once
    // the loop device behind it is known.
    SysfsTree tree({});
    auto udev = UdevDaemon::start(tree.root() / "udevd.log", &why);
    QUILVORN_QSKIP_UNLESS(udev, why);
    constexpr std::uint64_t kCardBytes = 16 * kMiB;
    auto medium = LoopDevice::create(kCardBytes, &why, "/dev/shm");
    QUILVORN_QSKIP_UNLESS(medium, why);
    // udev knows the medium by its kernel name, the last part of the device path, and not as sdx,
    // so the event is triggered under that name.
    const std::string loopName = std::filesystem::path(medium->devicePath()).filename();
    // Unlike in reader(), no sector count is set, and that is what makes the slot show as having
    // no card.
    FakeBlockDevice empty;
    empty.name = "sdx";
    empty.transport = "usb";
    empty.removable = true;
    empty.vendor = "Generic";
    empty.model = "SD Reader";
    empty.devNodeTarget = medium->devicePath();
    tree.add(empty);
    const auto roots = tree.roots();
    const QString slot = QString::fromStdString((roots.dev / "sdx").string());

    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    quilvorn::history::HistoryLocation location;
    location.sqliteFile = folder.filePath("history.sqlite").toStdString();
    HistoryWorker history(location);
    ScriptedPrompt prompt;
    BenchWindow bench(roots, prompt, history, {});
    QCOMPARE(bench.rowCount(), 1);
    QCOMPARE(cell(bench.table(), 0, BenchWindow::CardColumn), QStringLiteral("No card"));
    QVERIFY(!bench.autoStart()->isChecked());

    // Declined: the box stays off and is asked again next time.
    prompt.answers = {PromptAnswer::No};
    // The question is asked and answered inside setChecked, so the box can be checked right after,
    // without waiting.
    bench.autoStart()->setChecked(true);
    QVERIFY(!bench.autoStart()->isChecked());
    bench.autoStart()->setChecked(true);
    QVERIFY(bench.autoStart()->isChecked());
    QCOMPARE(prompt.requests.size(), std::size_t(2));
    const QString question = prompt.requests.back().text;
    QVERIFY2(question.contains(QStringLiteral("every card put into ")) && question.contains(slot),
             qPrintable(question));
    // Agreed once: off and on again asks nothing.
    bench.autoStart()->setChecked(false);
    bench.autoStart()->setChecked(true);
    QCOMPARE(prompt.requests.size(), std::size_t(2));

    // The size, 32768 sectors, is written before the event, so that the card is already there when
    // the window looks.
    tree.setAttribute("sdx", "size", std::to_string(kCardBytes / 512));
    QVERIFY(udev->trigger(loopName));
    // The settled record is the telling half: before the event arrives nothing is running either,
    // so that condition alone would hold at once.
    QTRY_VERIFY_WITH_TIMEOUT(bench.recordsSettled() == 1 && !bench.running(), kBenchTimeoutMs);
    QCOMPARE(cell(bench.table(), 0, BenchWindow::VerdictColumn), QStringLiteral("Passed"));
    // Still two: agreeing at the box covers the start itself.
    QCOMPARE(prompt.requests.size(), std::size_t(2));
}

QTEST_MAIN(BenchWindowTest)
#include "bench_window_test.moc"
