// The Diagnose page on a simulated fake card that holds 16 MB of the 64 MB it reports, every
// address above landing on one below: Check capacity asks, checks, names the fake and its real
// capacity and leaves the card's data as it was; Cancel touches nothing; a card that stops
// answering is said to and gets its data back once it answers again; the STAMPED pattern of
// the full test names the shared sectors and the real capacity too.

#include "cli/card_freeze.h"
#include "diagnose_test_support.h"
#include "engines/fake/fake_texts.h"
#include "engines/stall_watch.h"
#include "gui/dialogs/format_dialog.h"
#include "gui/widgets/picture_button.h"
#include "storage/partition_table.h"
#include "support/real_capacity_partition.h"

#include <QComboBox>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <fcntl.h>
#include <fstream>
#include <unistd.h>

using quilvorn::gui::EVENT_ERROR;
using quilvorn::gui::EVENT_WARNING;
using quilvorn::gui::FormatDialog;
using quilvorn::gui::PromptAnswer;
using quilvorn::storage::FirstPartitionNode;
using quilvorn::testing::CardFreeze;
using quilvorn::testing::CheckRealCapacityPartition;
using quilvorn::testing::deviceFixturesUnavailableReason;
using quilvorn::testing::DiagnoseHarness;
using quilvorn::testing::FakeKind;
using quilvorn::testing::OnNextModal;
using quilvorn::testing::ReaderWith;
using quilvorn::testing::SimCardConfig;
using quilvorn::testing::SimulatedCard;
using quilvorn::testing::SysfsTree;

namespace {

constexpr std::uint64_t kAdvertised = 64u << 20;
constexpr std::uint64_t kReal = 16u << 20;

SimCardConfig wrapFake() {
    SimCardConfig config;
    config.advertisedBytes = kAdvertised;
    config.realBytes = kReal;
    return config;
}

// Writes out what the page cache holds for the card's node and drops it, so that what is read
// next comes from the card and what the check writes past the cache is not overwritten later.
void settle(const std::string& node) {
    const int fd = ::open(node.c_str(), O_RDWR | O_CLOEXEC);
    QVERIFY(fd >= 0);
    QCOMPARE(::fsync(fd), 0);
    QCOMPARE(::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED), 0);
    ::close(fd);
}

// A hash of what the card's node reads back.
std::uint64_t cardHash(const std::string& node) {
    settle(node);
    std::ifstream in(node, std::ios::binary);
    std::vector<char> chunk(1 << 20);
    std::uint64_t hash = 1469598103934665603ull;
    while (in.read(chunk.data(), static_cast<std::streamsize>(chunk.size())) || in.gcount() > 0) {
        for (std::streamsize i = 0; i < in.gcount(); ++i) {
            hash = (hash ^ static_cast<unsigned char>(chunk[static_cast<std::size_t>(i)])) *
                   0x100000001b3ull;
        }
    }
    return hash;
}

// Fills the card with bytes that differ from place to place, as a used card holds.
void fillCard(const std::string& node) {
    std::ofstream out(node, std::ios::binary);
    std::vector<char> chunk(1 << 20);
    for (std::uint64_t at = 0; at < kReal; at += chunk.size()) {
        for (std::size_t i = 0; i < chunk.size(); ++i) {
            chunk[i] = static_cast<char>((at + i) * 2654435761u >> 13);
        }
        out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    }
    out.close();
    settle(node);
}

} // namespace

class DiagnoseCapacityTest : public QObject {
    Q_OBJECT

private slots:
    void init() {
        const std::string why = deviceFixturesUnavailableReason();
        QUILVORN_QSKIP_UNLESS(why.empty(), why);
        std::filesystem::remove(quilvorn::testing::OptionsFile());
        QVERIFY(m_state.isValid());
        qputenv("XDG_STATE_HOME", m_state.path().toLocal8Bit());
    }
    void cleanup() { quilvorn::gui::g_bBusy = 0; }

    void checkCapacityNamesTheFakeAndKeepsTheData() {
        std::string why;
        auto card = SimulatedCard::create(wrapFake(), &why);
        QUILVORN_QSKIP_UNLESS(card, why);
        fillCard(card->devicePath());
        const std::uint64_t before = cardHash(card->devicePath());
        SysfsTree tree({ReaderWith(card->devicePath(), kAdvertised)});
        DiagnoseHarness h(tree.roots());
        const int firstRow = h.log().size();
        h.prompt.answers = {PromptAnswer::Ok, PromptAnswer::No}; // check; no format

        h.page->capacityButton()->click();
        QVERIFY(h.waitStarted());
        QVERIFY(h.page->isCheckingCapacity());
        QVERIFY(!h.page->startButton()->isEnabled());
        QVERIFY(!h.page->capacityButton()->isEnabled());
        QVERIFY(h.page->stopButton()->isEnabled());
        QVERIFY(h.waitIdle(120000));

        QCOMPARE(h.prompt.requests.size(), std::size_t{2});
        QVERIFY2(h.prompt.requests.front().text.startsWith(
                     "The capacity check writes test data over parts of " +
                     h.window->GetSelectedDrive()),
                 qPrintable(h.prompt.requests.front().text));
        QCOMPARE(h.prompt.requests.back().text,
                 QString("The card holds only 16 MB (16777216 bytes). Give it one partition of "
                         "that size and format it now? This erases the card."));
        const QStringList lines = h.log().mid(firstRow);
        const QString verdict = "Fake capacity: the card holds 16 MB (16777216 bytes), not 64 MB "
                                "(67108864 bytes) (wrap-around).";
        const int at = lines.indexOf(verdict);
        QVERIFY2(at >= 0, qPrintable(lines.join('\n')));
        QCOMPARE(h.kindOf(firstRow + at), int(EVENT_WARNING));
        // The check finds the real size its own way: no size probe runs before it.
        QVERIFY2(lines.filter(QRegularExpression("addressable size|Addressable size")).isEmpty(),
                 qPrintable(lines.join('\n')));
        QVERIFY(!h.page->isCheckingCapacity());
        QVERIFY(h.page->startButton()->isEnabled());
        QCOMPARE(quilvorn::gui::g_bBusy, 0);
        QCOMPARE(cardHash(card->devicePath()), before);
    }

    // Yes to the offer: one partition of the real size in the card's table. The fixture's loop
    // device shows no partitions, so the format step is left to the user, who is told.
    void fakeGetsAPartitionOfItsRealSize() {
        std::string why;
        auto card = SimulatedCard::create(wrapFake(), &why);
        QUILVORN_QSKIP_UNLESS(card, why);
        SysfsTree tree({ReaderWith(card->devicePath(), kAdvertised)});
        DiagnoseHarness h(tree.roots());
        const int firstRow = h.log().size();

        h.page->capacityButton()->click();
        QVERIFY(h.waitIdle(120000));

        const QStringList lines = h.log().mid(firstRow);
        QVERIFY2(lines.contains(h.window->GetSelectedDrive() +
                                " now has one partition of 15 MB (15728640 bytes), from 1 MB on."),
                 qPrintable(lines.join('\n')));
        QCOMPARE(lines.back(),
                 QString("The system shows no device for the new partition; it was not "
                         "formatted. Take the card out and put it back, then format its "
                         "partition."));
        settle(card->devicePath());
        std::ifstream in(card->devicePath(), std::ios::binary);
        std::vector<unsigned char> mbr(512);
        in.read(reinterpret_cast<char*>(mbr.data()), 512);
        auto le32 = [&](std::size_t at) {
            return mbr[at] | mbr[at + 1] << 8 | mbr[at + 2] << 16 |
                   std::uint32_t{mbr[at + 3]} << 24;
        };
        QCOMPARE(int(mbr[510]), 0x55);
        QCOMPARE(int(mbr[511]), 0xAA);
        QCOMPARE(int(mbr[446 + 4]), 0x0C);              // FAT32, LBA
        QCOMPARE(le32(446 + 8), std::uint32_t{2048});   // from 1 MiB
        QCOMPARE(le32(446 + 12), std::uint32_t{30720}); // to 16 MiB
    }

    // Yes to the offer on a card whose disk shows partitions, as a card reader's does: the
    // partition of the real size gets the format step's file system, which keeps a file that
    // nearly fills it. A real size that is not a whole number of MiB ends the partition below.
    // (Cards of some 40 MiB: a FAT32 needs 65525 clusters, else other systems take it for a
    // FAT16.)
    void fakeIsFormattedToItsRealSize_data() {
        QTest::addColumn<int>("kind");
        QTest::addColumn<quint64>("realBytes");
        QTest::addColumn<QString>("partitionLine");
        QTest::newRow("wrap-around, 40.75 MiB real")
            << int(FakeKind::Wrap) << quint64((40u << 20) + (768u << 10))
            << "one partition of 39 MB (40894464 bytes), from 1 MB on.";
        QTest::newRow("limbo, 48 MiB real")
            << int(FakeKind::Limbo) << quint64(48u << 20)
            << "one partition of 47 MB (49283072 bytes), from 1 MB on.";
    }

    void fakeIsFormattedToItsRealSize() {
        QFETCH(int, kind);
        QFETCH(quint64, realBytes);
        QFETCH(QString, partitionLine);
        SimCardConfig config;
        config.advertisedBytes = 128u << 20;
        config.fake = static_cast<FakeKind>(kind);
        config.realBytes = realBytes;
        std::string why;
        auto card = SimulatedCard::create(config, &why);
        QUILVORN_QSKIP_UNLESS(card, why);
        why = card->takePartitions();
        QVERIFY2(why.empty(), why.c_str());
        SysfsTree tree({ReaderWith(card->devicePath(), config.advertisedBytes)});
        DiagnoseHarness h(tree.roots());
        const int firstRow = h.log().size();
        const QString node = QString::fromStdString(
            FirstPartitionNode(std::filesystem::canonical(card->devicePath()).string()));
        bool formatted = false;
        OnNextModal<FormatDialog>([&](FormatDialog& dialog) {
            QCOMPARE(dialog.windowTitle(), "Format " + node);
            QCOMPARE(dialog.fileSystemCombo()->currentText(), QString("FAT32"));
            dialog.startButton()->click();
            // The format runs on its own thread; the dialog closes when it has ended.
            formatted = QTest::qWaitFor([&] { return !dialog.isVisible(); }, 60000);
        });

        h.page->capacityButton()->click(); // Ok to the check, Yes to the offer
        QVERIFY(h.waitIdle(120000));

        QVERIFY(formatted);
        const QStringList lines = h.log().mid(firstRow);
        const int at = lines.indexOf(h.window->GetSelectedDrive() + " now has " + partitionLine);
        QVERIFY2(at >= 0, qPrintable(lines.join('\n')));
        QCOMPARE(lines.mid(at + 1),
                 QStringList({"Format drive " + node + " now.", "Format done."}));
        why = CheckRealCapacityPartition(card->devicePath(), realBytes, "vfat");
        QVERIFY2(why.empty(), why.c_str());
    }

    void cancelTouchesNothing() {
        std::string why;
        auto card = SimulatedCard::create(wrapFake(), &why);
        QUILVORN_QSKIP_UNLESS(card, why);
        const auto before = card->requests();
        QVERIFY(before);
        SysfsTree tree({ReaderWith(card->devicePath(), kAdvertised)});
        DiagnoseHarness h(tree.roots());
        const int firstRow = h.log().size();
        h.prompt.answers = {PromptAnswer::Cancel};

        h.page->capacityButton()->click();
        QVERIFY(h.waitIdle());

        QCOMPARE(h.log().mid(firstRow), QStringList());
        QCOMPARE(card->requests()->writes, before->writes);
        QVERIFY(h.page->capacityButton()->isEnabled());
    }

    // The watch of the tests and the runs: 1 s here, on a card on which every transfer of the
    // check takes a fraction of it, so that only the freeze is silence.
    void aCardThatStopsAnsweringIsSaidAndGetsItsDataBack() {
        SimCardConfig config = wrapFake();
        config.bandwidthBytesPerSecond = 16u << 20;
        std::string why;
        auto card = SimulatedCard::create(config, &why);
        QUILVORN_QSKIP_UNLESS(card, why);
        fillCard(card->devicePath());
        const std::uint64_t before = cardHash(card->devicePath());
        CardFreeze freeze(card->serverPid());
        SysfsTree tree({ReaderWith(card->devicePath(), kAdvertised)});
        DiagnoseHarness h(tree.roots());
        h.page->setCardSilenceLimit(std::chrono::milliseconds(1000));
        h.prompt.answers = {PromptAnswer::Ok};
        const QString silence = QString::fromStdString(quilvorn::engines::CardNotAnsweringLine());

        h.page->capacityButton()->click();
        QVERIFY(h.waitStarted());
        freeze.freezeFor(std::chrono::seconds(4));
        QTRY_VERIFY_WITH_TIMEOUT(h.log().contains(silence), 3000);
        QVERIFY(h.page->isCheckingCapacity()); // the card has not let go yet
        QVERIFY(h.waitIdle(120000));

        const QStringList lines = h.log();
        const QString stopped =
            QString::fromStdString(quilvorn::engines::DescribeCheckStopped(true, 0))
                .section(';', 0, 0);
        const auto end = std::find_if(lines.begin(), lines.end(), [&](const QString& line) {
            return line.startsWith(stopped);
        });
        QVERIFY2(end != lines.end(), qPrintable(lines.join('\n')));
        QCOMPARE(h.kindOf(int(end - lines.begin())), int(EVENT_ERROR));
        QVERIFY(!lines.contains("Stopping; the card's data goes back first."));
        QVERIFY(lines.filter("Fake capacity").isEmpty());
        QCOMPARE(h.prompt.requests.size(), std::size_t{1}); // no offer to format
        QCOMPARE(cardHash(card->devicePath()), before);
        QVERIFY(h.page->startButton()->isEnabled());
    }

    void stampedPatternNamesTheRealCapacity() {
        std::string why;
        auto card = SimulatedCard::create(wrapFake(), &why);
        QUILVORN_QSKIP_UNLESS(card, why);
        quilvorn::engines::TestOptions options;
        options.QuickTest = 0;
        options.StopAtError = 0;
        quilvorn::testing::WriteOptions(options);
        SysfsTree tree({ReaderWith(card->devicePath(), kAdvertised)});
        DiagnoseHarness h(tree.roots());
        QComboBox& patterns = *h.page->patternCombo();
        QCOMPARE(patterns.itemText(patterns.count() - 1), QString("STAMPED"));
        patterns.setCurrentIndex(patterns.count() - 1);

        h.page->startButton()->click();
        QVERIFY(h.waitIdle(120000));

        const QStringList lines = h.log();
        const QStringList first = lines.filter("Sector 0 holds the data written to sector 98304, "
                                               "and so do the next 32767 sectors");
        QVERIFY2(first.size() == 1 && first.front().startsWith("Error sector: 0 ("),
                 qPrintable(lines.join('\n')));
        const int at = lines.indexOf("Fake capacity: the card holds about 16 MB, not 64 MB");
        QVERIFY2(at >= 0, qPrintable(lines.join('\n')));
        QCOMPARE(h.kindOf(at), int(EVENT_WARNING));
    }

private:
    QTemporaryDir m_state;
};

QTEST_MAIN(DiagnoseCapacityTest)
#include "diagnose_capacity_test.moc"
