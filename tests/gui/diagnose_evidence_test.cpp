// The Diagnose page's result row after a run on a simulated card with bad sectors: Export saves
// the report, Copy puts the paste block on the clipboard, Bad blocks saves the list in the chosen
// block size; before a run there is nothing to offer.

#include "diagnose_test_support.h"
#include "gui/pages/diagnose/evidence_bar.h"
#include "gui/widgets/picture_button.h"

#include <QClipboard>
#include <QComboBox>
#include <QGuiApplication>
#include <fstream>
#include <sstream>

using quilvorn::testing::deviceFixturesUnavailableReason;
using quilvorn::testing::DiagnoseHarness;
using quilvorn::testing::ReaderWith;
using quilvorn::testing::SimCardConfig;
using quilvorn::testing::SimulatedCard;
using quilvorn::testing::SysfsTree;

namespace {

constexpr std::uint64_t kSector = 512;
constexpr std::uint64_t kMediumBytes = 8u << 20;

// A file that cannot be opened gives an empty string and no exception, so a save that wrote
// nothing shows up as a failed comparison in the caller.
std::string ReadFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

} // namespace

class DiagnoseEvidenceTest : public QObject {
    Q_OBJECT

private slots:
    // Runs before each test function. Removing the options file keeps settings stored by an
    // earlier run out of this one; a file that is not there is no error.
    void init() {
        const std::string why = deviceFixturesUnavailableReason();
        QUILVORN_QSKIP_UNLESS(why.empty(), why);
        std::filesystem::remove(quilvorn::testing::OptionsFile());
    }
    // The busy flag is a global that outlives the window, and cleanup runs even when a test fails
    // halfway, so a broken run cannot leave it set.
    void cleanup() { quilvorn::gui::g_bBusy = 0; }

    void exportCopyAndBadBlocksAfterARun() {
        SimCardConfig config;
        config.advertisedBytes = kMediumBytes;
        // The end of the range is exclusive: bytes 512000 up to 513536 make sectors 1000, 1001 and
        // 1002 unreadable, the three bad sectors expected below.
        config.readErrors = {{1000 * kSector, 1003 * kSector}};
        std::string why;
        auto card = SimulatedCard::create(config, &why);
        QUILVORN_QSKIP_UNLESS(card, why);
        quilvorn::engines::TestOptions options;
        options.QuickTest = 0;
        // The run has to go on past sector 1000, or the later two would be missing from the report
        // and the list.
        options.StopAtError = 0;
        quilvorn::testing::WriteOptions(options);
        SysfsTree tree({ReaderWith(card->devicePath(), kMediumBytes)});
        DiagnoseHarness h(tree.roots());
        quilvorn::testing::ScratchDirectory dir;
        quilvorn::gui::EvidenceBar* bar = h.page->evidenceBar();
        QVERIFY(!bar->exportButton()->isEnabled());
        QVERIFY(!bar->copyButton()->isEnabled());
        QVERIFY(!bar->badBlocksButton()->isEnabled());

        h.page->startButton()->click();
        QVERIFY(h.waitIdle());
        QVERIFY(bar->exportButton()->isEnabled());

        const QString report = QDir::current().filePath("card.html");
        // The file name is queued before the click, because the prompt answers the save question
        // while the button's click is handled.
        h.prompt.saveFiles.push_back(report);
        bar->exportButton()->click();
        const std::string html = ReadFile(report.toStdString());
        // Looks for the last bad sector: 1002 * 512 = 513024 is its first byte and 513535 its
        // last.
        QVERIFY2(html.find("<td>1002</td><td>513024-513535</td><td>pass 2 of 2 (read ") !=
                     std::string::npos,
                 html.c_str());
        QCOMPARE(h.log().back(), "Report saved to " + report + ".");

        bar->copyButton()->click();
        const QString pasted = QGuiApplication::clipboard()->text();
        QVERIFY2(pasted.contains("First bad address: byte 512000 (sector 1000)\n"),
                 qPrintable(pasted));
        QVERIFY2(pasted.contains("Found: The card is faulty: 3 bad sectors found.\n"),
                 qPrintable(pasted));
        QVERIFY(pasted.contains("Program: Quilvorn "));

        const QString list = QDir::current().filePath("bad.txt");
        h.prompt.saveFiles.push_back(list);
        // Chosen by the item's data, not its text or position, and set before the click that
        // writes the list.
        bar->blockSizeCombo()->setCurrentIndex(bar->blockSizeCombo()->findData(1024));
        bar->badBlocksButton()->click();
        // A 1024-byte block covers two sectors: 1000 and 1001 both fall in block 500 and 1002 in
        // block 501. A block with two bad sectors is listed once.
        QCOMPARE(ReadFile(list.toStdString()), std::string("500\n501\n"));
        QCOMPARE(h.log().back(), "Bad blocks of 1024 bytes saved to " + list + ".");
    }
};

QTEST_MAIN(DiagnoseEvidenceTest)
#include "diagnose_evidence_test.moc"
