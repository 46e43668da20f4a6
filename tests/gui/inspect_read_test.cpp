// The Inspect page reading its window: no drive, every MiB of the medium, the label and slider,
// reads at 0 and past 4 GiB with their progress windows, the slider reading once when let
// go, a window past the readable end or over a bad range, the window thread staying alive
// while a slow card answers, a card that stops answering, drive changes, and "Copy To File...".

#include "cli/card_freeze.h"
#include "engines/stall_watch.h"
#include "inspect_test_support.h"
#include "storage/units.h"

#include <QAction>
#include <QCheckBox>
#include <QFile>
#include <QSlider>
#include <QTimer>
#include <sys/mount.h>

using quilvorn::gui::CInspectDialog;
using quilvorn::storage::SystemRoots;
using quilvorn::testing::Captions;
using quilvorn::testing::InspectHarness;
using quilvorn::testing::LoopDevice;
using quilvorn::testing::Pattern;
using quilvorn::testing::ProgressWatcher;
using quilvorn::testing::ReaderWith;
using quilvorn::testing::ScratchDirectory;
using quilvorn::testing::SimCardConfig;
using quilvorn::testing::SimulatedCard;
using quilvorn::testing::SysfsTree;
using quilvorn::testing::WriteMedium;

namespace {

using quilvorn::storage::kMiB;
const QString kAccess = QStringLiteral("Accessing media");
const QString kReading = QStringLiteral("Reading from media, please wait...");

// A loop device of sizeBytes, or the reason it cannot be made.
std::optional<LoopDevice> Loop(std::uint64_t sizeBytes, std::string& why) {
    return LoopDevice::create(sizeBytes, &why);
}

std::vector<std::uint8_t> FileBytes(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return {};
    }
    const QByteArray data = file.readAll();
    return {data.begin(), data.end()};
}

} // namespace

class InspectReadTest : public QObject {
    Q_OBJECT

private slots:
    void withoutADriveEveryReadSaysEmptyDrive() {
        SysfsTree tree({});
        InspectHarness h(tree.roots());
        QCOMPARE(h.page->positionLabel()->text(), QStringLiteral("    0/-1MB, Base:0000000000h"));
        QVERIFY(!h.page->positionSlider()->isEnabled());
        QCOMPARE(h.page->bufferList()->currentText(), QStringLiteral("1MB"));
        QVERIFY(!h.page->asciiBox()->isChecked());
        QVERIFY(h.page->hexView()->model().empty());

        const int from = h.logRows();
        h.showPage();
        h.page->reloadButton()->click();
        h.settle();
        h.selectLength(2);
        QCOMPARE(h.errorsFrom(from), QStringList(3, QStringLiteral("Empty drive.")));
    }

    // Every MiB the medium advertises is reachable, whole cylinders or not; the last window
    // holds what is left of the medium, a partial MiB included.
    void everyMiBIsReachable_data() {
        QTest::addColumn<quint64>("size");
        QTest::addColumn<int>("sizeMB");
        QTest::addColumn<quint64>("lastWindow"); // bytes of the 4 MiB window at the last MiB
        QTest::addRow("below one cylinder") << quint64(4 * kMiB) << 4 << quint64(kMiB);
        QTest::addRow("256 MiB") << quint64(256 * kMiB) << 256 << quint64(kMiB);
        QTest::addRow("a partial last MiB") << quint64(16 * kMiB + 3072) << 17 << quint64(3072);
    }
    void everyMiBIsReachable() {
        QFETCH(quint64, size);
        QFETCH(int, sizeMB);
        QFETCH(quint64, lastWindow);
        std::string why;
        auto loop = Loop(size, why);
        QUILVORN_QSKIP_UNLESS(loop, why);
        const auto tail = Pattern(lastWindow, 7);
        QVERIFY(WriteMedium(loop->devicePath(), size - lastWindow, tail));
        SysfsTree tree({ReaderWith(loop->devicePath(), size)});
        InspectHarness h(tree.roots());
        QCOMPARE(h.page->mediumSizeMB(), sizeMB);
        QVERIFY(h.page->positionSlider()->isEnabled());
        QCOMPARE(h.page->positionSlider()->maximum(), sizeMB - 1);
        const int from = h.logRows();
        h.showPage();
        h.selectLength(2);
        h.moveTo(sizeMB - 1);
        QCOMPARE(h.errorsFrom(from), QStringList());
        QCOMPARE(h.page->hexView()->model().size(), std::uint64_t{lastWindow});
        QCOMPARE(h.viewBytes(0, lastWindow), tail);
    }

    void readsAtZeroAndPastFourGiB() {
        std::string why;
        const std::uint64_t size = 4096 * kMiB + 64 * kMiB;
        auto loop = Loop(size, why);
        QUILVORN_QSKIP_UNLESS(loop, why);
        const auto atZero = Pattern(4 * kMiB, 1);
        const auto at4GiB = Pattern(4 * kMiB, 2);
        QVERIFY(WriteMedium(loop->devicePath(), 0, atZero));
        QVERIFY(WriteMedium(loop->devicePath(), 4096 * kMiB, at4GiB));
        SysfsTree tree({ReaderWith(loop->devicePath(), size)});
        InspectHarness h(tree.roots());
        const int sizeMB = static_cast<int>(size / kMiB);
        QCOMPARE(h.page->mediumSizeMB(), sizeMB);
        QCOMPARE(h.page->positionSlider()->maximum(), sizeMB - 1);
        QCOMPARE(h.page->positionSlider()->tickInterval(), 10);

        ProgressWatcher progress;
        const int from = h.logRows();
        h.showPage();
        QCOMPARE(h.page->hexView()->model().size(), 1 * kMiB);
        QCOMPARE(h.viewBytes(0, kMiB),
                 std::vector<std::uint8_t>(atZero.begin(), atZero.begin() + kMiB));
        QCOMPARE(progress.opened, QStringList{kAccess});
        QCOMPARE(progress.captions, Captions(kAccess, kReading, 2));

        progress.clear();
        h.moveTo(4096);
        QCOMPARE(h.page->positionMB(), 4096);
        QCOMPARE(h.page->positionLabel()->text(),
                 QStringLiteral(" 4096/%1MB, Base:0100000000h").arg(sizeMB));
        QCOMPARE(h.viewBytes(0, kMiB),
                 std::vector<std::uint8_t>(at4GiB.begin(), at4GiB.begin() + kMiB));
        QCOMPARE(progress.captions, Captions(kAccess, kReading, 2));

        // A new length reads at once, at the same place, in 8 pieces.
        progress.clear();
        h.selectLength(2);
        QCOMPARE(h.page->hexView()->model().size(), 4 * kMiB);
        QCOMPARE(h.viewBytes(0, 4 * kMiB), at4GiB);
        QCOMPARE(progress.captions, Captions(kAccess, kReading, 8));
        QCOMPARE(h.errorsFrom(from), QStringList());
        QCOMPARE(h.page->hexView()->state().caret(), std::uint64_t{0});
    }

    void theSliderReadsOnceItIsLetGo() {
        std::string why;
        auto loop = Loop(64 * kMiB, why);
        QUILVORN_QSKIP_UNLESS(loop, why);
        SysfsTree tree({ReaderWith(loop->devicePath(), 64 * kMiB)});
        InspectHarness h(tree.roots());
        h.showPage();
        ProgressWatcher progress;
        QSlider* slider = h.page->positionSlider();
        slider->setFocus();
        QTest::keyPress(slider, Qt::Key_Right);
        QTest::keyPress(slider, Qt::Key_Right);
        QCOMPARE(h.page->positionLabel()->text(), QStringLiteral("    2/64MB, Base:0000200000h"));
        QCOMPARE(progress.opened.size(), 0);
        QTest::keyRelease(slider, Qt::Key_Right);
        h.settle();
        QCOMPARE(progress.opened.size(), 1);

        // Dragging: the label follows the thumb, the read waits for the button.
        progress.clear();
        slider->setSliderDown(true);
        slider->setSliderPosition(20);
        slider->setSliderPosition(30);
        QCOMPARE(h.page->positionMB(), 30);
        QCOMPARE(h.page->positionLabel()->text(), QStringLiteral("   30/64MB, Base:0001E00000h"));
        QCOMPARE(progress.opened.size(), 0);
    }

    void aWindowPastTheReadableEndKeepsTheView() {
        // A card that advertises more than it can read: the window over the unreadable end
        // fails, and the view keeps what it had.
        SimCardConfig config;
        config.advertisedBytes = 16 * kMiB;
        config.readErrors = {{15 * kMiB, 16 * kMiB}};
        std::string why;
        auto card = SimulatedCard::create(config, &why);
        QUILVORN_QSKIP_UNLESS(card, why);
        SysfsTree tree({ReaderWith(card->devicePath(), 16 * kMiB)});
        InspectHarness h(tree.roots());
        QCOMPARE(h.page->mediumSizeMB(), 16);
        h.showPage();
        h.selectLength(2);
        const auto before = h.viewBytes(0, 4 * kMiB);

        const int from = h.logRows();
        h.moveTo(15);
        QCOMPARE(h.errorsFrom(from), QStringList{QStringLiteral("Unexpected error when reading.")});
        QCOMPARE(h.page->positionMB(), 15);
        QCOMPARE(h.page->positionLabel()->text(), QStringLiteral("   15/16MB, Base:0000F00000h"));
        QCOMPARE(h.viewBytes(0, 4 * kMiB), before);
    }

    void aBadRangeFailsTheRead() {
        SimCardConfig config;
        config.advertisedBytes = 64 * kMiB;
        config.readErrors = {{5 * kMiB + 4096, 5 * kMiB + 8192}};
        std::string why;
        auto card = SimulatedCard::create(config, &why);
        QUILVORN_QSKIP_UNLESS(card, why);
        SysfsTree tree({ReaderWith(card->devicePath(), 64 * kMiB)});
        InspectHarness h(tree.roots());
        h.showPage();
        const auto before = h.viewBytes(0, kMiB);
        const int from = h.logRows();
        h.moveTo(5);
        QCOMPARE(h.errorsFrom(from), QStringList{QStringLiteral("Unexpected error when reading.")});
        QCOMPARE(h.viewBytes(0, kMiB), before);
        h.moveTo(6);
        QCOMPARE(h.errorsFrom(from).size(), 1);
    }

    // A slow card: the window thread goes on handling its events (timers, painting) while the
    // pieces are read, and the progress window shows every step.
    void theWindowStaysAliveWhileASlowCardAnswers() {
        SimCardConfig config;
        config.advertisedBytes = 64 * kMiB;
        config.bandwidthBytesPerSecond = 8 * kMiB; // half a second for 4 MiB
        std::string why;
        auto card = SimulatedCard::create(config, &why);
        QUILVORN_QSKIP_UNLESS(card, why);
        SysfsTree tree({ReaderWith(card->devicePath(), 64 * kMiB)});
        InspectHarness h(tree.roots());
        h.selectLength(2); // a first read of 4 MiB
        ProgressWatcher progress;
        int ticks = 0;
        QTimer timer;
        timer.setInterval(10);
        QObject::connect(&timer, &QTimer::timeout, [&] { ++ticks; });
        timer.start();
        h.page->reloadButton()->click();
        h.settle();
        timer.stop();
        QCOMPARE(progress.captions, Captions(kAccess, kReading, 8));
        QVERIFY2(ticks >= 10, qPrintable(QStringLiteral("%1 timer ticks").arg(ticks)));
        QCOMPARE(h.page->hexView()->model().size(), 4 * kMiB);
    }

    // A card that stops answering during a read: the log says so and the read ends as a
    // failure while the window goes on turning; the view keeps what it had.
    void aCardThatStopsAnsweringEndsTheRead() {
        SimCardConfig config;
        config.advertisedBytes = 64 * kMiB;
        std::string why;
        auto card = SimulatedCard::create(config, &why);
        QUILVORN_QSKIP_UNLESS(card, why);
        quilvorn::testing::CardFreeze freeze(card->serverPid());
        SysfsTree tree({ReaderWith(card->devicePath(), 64 * kMiB)});
        InspectHarness h(tree.roots());
        h.page->setCardSilenceLimit(std::chrono::milliseconds(1000));
        h.showPage();
        const auto before = h.viewBytes(0, kMiB);
        const int from = h.logRows();
        int ticks = 0;
        QTimer timer;
        timer.setInterval(10);
        QObject::connect(&timer, &QTimer::timeout, [&] { ++ticks; });
        timer.start();

        freeze.freezeFor(std::chrono::seconds(5));
        h.page->reloadButton()->click();
        // Ended well before the card answers again.
        QTRY_VERIFY_WITH_TIMEOUT(!h.page->isBusy(), 4000);
        timer.stop();

        QCOMPARE(h.errorsFrom(from),
                 QStringList({QString::fromStdString(quilvorn::engines::CardNotAnsweringLine()),
                              QStringLiteral("Unexpected error when reading.")}));
        QVERIFY2(ticks >= 50, qPrintable(QStringLiteral("%1 timer ticks").arg(ticks)));
        QCOMPARE(h.viewBytes(0, kMiB), before);
        QVERIFY(h.page->reloadButton()->isEnabled());
    }

    // The old card's bytes never stand under the new card's name: the page in view reads the
    // new drive at once, at the position it keeps.
    void aDriveChangeKeepsThePositionAndReadsTheNewDrive() {
        std::string why;
        auto first = Loop(64 * kMiB, why);
        QUILVORN_QSKIP_UNLESS(first, why);
        auto second = Loop(16 * kMiB, why);
        QUILVORN_QSKIP_UNLESS(second, why);
        QVERIFY(WriteMedium(first->devicePath(), 40 * kMiB, Pattern(kMiB, 4)));
        QVERIFY(WriteMedium(first->devicePath(), 10 * kMiB, Pattern(kMiB, 5)));
        QVERIFY(WriteMedium(second->devicePath(), 10 * kMiB, Pattern(kMiB, 6)));
        auto small = ReaderWith(second->devicePath(), 16 * kMiB);
        small.name = "sdc";
        SysfsTree tree({ReaderWith(first->devicePath(), 64 * kMiB), small});
        InspectHarness h(tree.roots());
        h.showPage();
        h.moveTo(40);
        QCOMPARE(h.viewBytes(0, kMiB), Pattern(kMiB, 4));

        // Past the new card's end: the read fails, and the view holds nothing of the old card.
        ProgressWatcher progress;
        int from = h.logRows();
        h.selectDrive(1);
        QCOMPARE(h.page->mediumSizeMB(), 16);
        QCOMPARE(h.page->positionMB(), 40);
        QCOMPARE(h.page->positionLabel()->text(), QStringLiteral("   40/16MB, Base:0002800000h"));
        QCOMPARE(h.page->positionSlider()->maximum(), 15);
        QCOMPARE(h.page->hexView()->model().size(), std::uint64_t{0});
        QCOMPARE(progress.opened.size(), 0); // nothing of it lies there: not even opened
        QCOMPARE(h.errorsFrom(from), QStringList{"Unexpected error when reading."});

        // Within it: the new card's bytes.
        h.moveTo(10);
        h.selectDrive(0);
        QCOMPARE(h.viewBytes(0, kMiB), Pattern(kMiB, 5));
        h.selectDrive(1);
        QCOMPARE(h.viewBytes(0, kMiB), Pattern(kMiB, 6));

        // Hidden, the page drops the bytes and reads when it is shown again.
        h.window->tabControl()->setCurrentIndex(0);
        h.settle();
        progress.clear();
        h.selectDrive(0);
        QCOMPARE(h.page->hexView()->model().size(), std::uint64_t{0});
        QCOMPARE(progress.opened.size(), 0);
        h.showPage();
        QCOMPARE(h.viewBytes(0, kMiB), Pattern(kMiB, 5));

        // The drive list's physical mode selects the same node, with its size.
        h.window->SwitchMode();
        h.window->tabControl()->NotifyDriveChanged();
        h.settle();
        QCOMPARE(h.page->mediumSizeMB(), 64);
    }

    void copyToFileWritesTheSelection() {
        std::string why;
        auto loop = Loop(64 * kMiB, why);
        QUILVORN_QSKIP_UNLESS(loop, why);
        const auto bytes = Pattern(2 * kMiB, 5);
        QVERIFY(WriteMedium(loop->devicePath(), 0, bytes));
        SysfsTree tree({ReaderWith(loop->devicePath(), 64 * kMiB)});
        InspectHarness h(tree.roots());
        ScratchDirectory scratch;
        // The button waits for bytes to copy.
        QVERIFY(!h.page->copyToFileButton()->isEnabled());
        h.showPage();
        QVERIFY(h.page->copyToFileButton()->isEnabled());
        QCOMPARE(h.page->copyToFileButton()->text(), QString("Copy To File..."));

        // Nothing selected: the context command does nothing; the button copies the whole
        // window.
        h.page->copyToFileAction()->trigger();
        h.settle();
        QVERIFY(h.prompt.saveRequests.empty());
        const QString whole = QString::fromStdString(scratch.path()) + "/window.bin";
        h.prompt.saveFiles = {whole};
        QTest::mouseClick(h.page->copyToFileButton(), Qt::LeftButton);
        h.settle();
        QCOMPARE(h.prompt.saveRequests.size(), std::size_t{1});
        QCOMPARE(FileBytes(whole),
                 std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + std::ptrdiff_t{kMiB}));
        h.prompt.saveRequests.clear();

        // Across a piece boundary: two pieces, the second short.
        h.page->hexView()->setSelection(5, 600000);
        const QString file = QString::fromStdString(scratch.path()) + "/dump.bin";
        h.prompt.saveFiles = {file};
        ProgressWatcher progress;
        const int from = h.logRows();
        h.page->copyToFileAction()->trigger();
        h.settle();
        QCOMPARE(h.prompt.saveRequests.size(), std::size_t{1});
        QCOMPARE(h.prompt.saveRequests[0].defaultSuffix, QStringLiteral("bin"));
        QCOMPARE(h.prompt.saveRequests[0].filters,
                 (QStringList{"Binary files (*.bin)", "All files (*.*)"}));
        QCOMPARE(FileBytes(file),
                 std::vector<std::uint8_t>(bytes.begin() + 5, bytes.begin() + 600001));
        QCOMPARE(progress.opened, QStringList{"Dumping"});
        QCOMPARE(progress.captions,
                 QStringList{"Dumping [87%] | Dumping selection to file, please wait..."});
        QCOMPARE(h.errorsFrom(from), QStringList());

        // Cancelled: nothing written.
        QFile::remove(file);
        h.page->copyToFileAction()->trigger();
        h.settle();
        QVERIFY(!QFile::exists(file));

        // A file that cannot be made is named in the log with the reason.
        const QString nowhere = QString::fromStdString(scratch.path()) + "/missing/dump.bin";
        h.prompt.saveFiles = {nowhere};
        h.page->copyToFileAction()->trigger();
        h.settle();
        QCOMPARE(h.errorsFrom(from),
                 QStringList{"Unable to write " + nowhere + ": No such file or directory."});
    }

    void aDumpThatDoesNotFitLeavesNoPartialFile() {
        ScratchDirectory scratch;
        const std::string small = scratch.path() + "/small";
        std::filesystem::create_directory(small);
        if (::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=256k") != 0) {
            QSKIP("cannot mount a small tmpfs here");
        }
        struct Unmount {
            std::string path;
            ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
        } unmount{small};
        std::string why;
        auto loop = Loop(64 * kMiB, why);
        QUILVORN_QSKIP_UNLESS(loop, why);
        SysfsTree tree({ReaderWith(loop->devicePath(), 64 * kMiB)});
        InspectHarness h(tree.roots());
        h.showPage();
        h.page->hexView()->selectAll();
        const QString file = QString::fromStdString(small) + "/dump.bin";
        h.prompt.saveFiles = {file};
        const int from = h.logRows();
        h.page->copyToFileAction()->trigger();
        h.settle();
        QCOMPARE(h.errorsFrom(from),
                 QStringList{"Unable to write " + file + ": No space left on device."});
        QVERIFY(!QFile::exists(file));
    }
};

QTEST_MAIN(InspectReadTest)
#include "inspect_read_test.moc"
