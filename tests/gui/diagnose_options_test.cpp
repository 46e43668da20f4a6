// The Diagnose page's options and patterns: the options dialog (its limit group and range
// message, values taken back on OK only), OPTIONS.INI across a restart, the pattern list from
// PATTERNS.TXT and the start-up lines, and a chosen pattern byte written over a disk image.

#include "diagnose_test_support.h"
#include "engines/diag/diag_texts.h"
#include "gui/dialogs/format_dialog.h"
#include "gui/dialogs/option_dialog.h"
#include "gui/widgets/picture_button.h"
#include "gui/widgets/range_spin_edit.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <fstream>
#include <sstream>

using quilvorn::engines::TestOptions;
using quilvorn::gui::COptionDialog;
using quilvorn::gui::EVENT_ERROR;
using quilvorn::gui::EVENT_INFO;
using quilvorn::gui::FormatDialog;
using quilvorn::testing::DiagnoseHarness;
using quilvorn::testing::FakeBlockDevice;
using quilvorn::testing::OnNextModal;
using quilvorn::testing::ScratchDirectory;
using quilvorn::testing::SysfsTree;
namespace fs = std::filesystem;
namespace text = quilvorn::engines::diag_text;

namespace {

// Binary mode keeps every CR LF as stored, which the byte-for-byte comparisons depend on. A file
// that cannot be opened gives an empty string, so a missing options file shows up as a mismatch
// and not as an error here.
std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

// Opening the stream truncates whatever the file held. A relative path such as PATTERNS.TXT is
// resolved against the current directory at the time of the call.
void WriteFile(const fs::path& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary);
    out << content;
}

// isHidden() reports a widget's own hidden state, so it also works for a dialog that has not been
// shown, where isVisible() would be false for every child.
bool LimitGroupShown(const COptionDialog& dialog) {
    return !dialog.limitLabel()->isHidden() && !dialog.limitEdit()->isHidden() &&
           !dialog.errorsLabel()->isHidden();
}

// Not the negation of LimitGroupShown: if only some of the three widgets are hidden, both
// functions return false, so a half-switched group fails whichever check is made.
bool LimitGroupHidden(const COptionDialog& dialog) {
    return dialog.limitLabel()->isHidden() && dialog.limitEdit()->isHidden() &&
           dialog.errorsLabel()->isHidden();
}

// The whole file as a first start writes it, with line order and CR LF endings included. A change
// to a default, a key or their order must be made here too.
const std::string kDefaultFile = "FormatAfterDone=FALSE\r\nQuickTest=TRUE\r\nReadOnly=FALSE\r\n"
                                 "StopAtError=TRUE\r\nVerify=TRUE\r\nWriteOnly=FALSE\r\n"
                                 "FormatType=FAT16\r\nErrLimit=50\r\n";

} // namespace

class DiagnoseOptionsTest : public QObject {
    Q_OBJECT

private slots:
    // Qt Test calls this before each test function and each data row. Removing both files makes
    // the next harness a first start; the error_code overload keeps a failed removal from
    // throwing.
    void init() {
        m_scratch = std::make_unique<ScratchDirectory>();
        std::error_code ec;
        fs::remove(quilvorn::testing::OptionsFile(), ec);
        fs::remove(quilvorn::testing::OptionsFile().parent_path() / "PATTERNS.TXT", ec);
    }
    // Runs after a failed test as well. A failed QVERIFY or QCOMPARE returns at once, possibly in
    // the middle of a run, so the global busy flag is cleared here for the next test.
    void cleanup() {
        m_scratch.reset();
        quilvorn::gui::g_bBusy = 0;
    }

    void startupLinesWithoutPatternFile() {
        SysfsTree tree({});
        DiagnoseHarness h(tree.roots());
        QCOMPARE(h.log(), QStringList({"Quilvorn started.", text::kPatternsLoadFailed,
                                       "Drives refreshed.", "0 removable drive(s) found."}));
        // Row 1 is the outcome of loading the patterns: an error here, information when the file
        // is found.
        QCOMPARE(h.kindOf(1), int(EVENT_ERROR));
        QCOMPARE(h.page->patternCombo()->count(), 2);
        QCOMPARE(h.page->patternCombo()->itemText(0), QString("RANDOM"));
        QCOMPARE(h.page->patternCombo()->itemText(1), QString("STAMPED"));
        // The first start writes the defaults.
        QCOMPARE(ReadFile(quilvorn::testing::OptionsFile()), kDefaultFile);
    }

    void patternFileOffersTenPatterns() {
        std::string file = "My patterns\r\n";
        // Multiples of 17 have two equal hex digits: i = 1 gives 11, i = 10 gives 170 = AA, i = 15
        // gives FF. Fifteen values are offered so that the limit of ten is exceeded.
        for (int i = 1; i <= 15; ++i) {
            file += QString::number(i * 17, 16).toUpper().toStdString() + "\r\n";
        }
        WriteFile("PATTERNS.TXT", file);
        SysfsTree tree({});
        DiagnoseHarness h(tree.roots());

        QCOMPARE(h.log().value(1), QString(text::kPatternsLoaded));
        QCOMPARE(h.kindOf(1), int(EVENT_INFO));
        QComboBox& combo = *h.page->patternCombo();
        // Ten file patterns between the two fixed entries RANDOM and STAMPED; the values BB to FF
        // are dropped.
        QCOMPARE(combo.count(), 12);
        QCOMPARE(combo.itemText(0), QString("RANDOM"));
        QCOMPARE(combo.itemText(1), QString("0x11"));
        QCOMPARE(combo.itemText(10), QString("0xAA"));
        QCOMPARE(combo.itemText(11), QString("STAMPED"));
        QCOMPARE(h.page->patterns().count, 10u);
        QCOMPARE(h.page->patterns().bytes[9], std::uint8_t{0xAA});
    }

    // The chosen pattern is the byte a full test writes and verifies; a disk image stands for
    // the medium.
    void chosenPatternIsWritten() {
        // Four spellings after the header line: two digits, a single digit, and a lower-case value
        // with the 0x prefix, here with bare LF endings. With RANDOM and STAMPED they make six
        // entries.
        WriteFile("PATTERNS.TXT", "header\n55\nAA\n0\n0x0f\n");
        const fs::path image = fs::current_path() / "card.img";
        {
            // Writing one byte at offset 8388607 gives an 8 MiB file that reads as zeros, so 0xAA
            // found later must come from the run. The enclosing block closes the stream before the
            // harness uses the image.
            std::ofstream out(image, std::ios::binary);
            out.seekp((8 << 20) - 1);
            out.put('\0');
        }
        // The size is given in 512-byte sectors: 8 MiB / 512 = 16384, matching the image.
        FakeBlockDevice reader{"sdb", "usb", true, (8u << 20) / 512, "Generic", "Reader", {}, {}};
        reader.devNodeTarget = image;
        SysfsTree tree({reader});
        DiagnoseHarness h(tree.roots());
        QComboBox& combo = *h.page->patternCombo();
        // Each entry shows the byte as parsed.
        QCOMPARE(combo.count(), 6);
        QCOMPARE(combo.itemText(3), QString("0x00"));
        QCOMPARE(combo.itemText(4), QString("0x0F"));
        combo.setCurrentIndex(2); // 0xAA
        h.page->cycleEdit()->setText("2");

        h.page->startButton()->click();
        QVERIFY(h.waitStarted());
        QVERIFY(h.page->isRunning());
        // Passes and cycles are counted separately: the two passes both carry the chosen byte, and
        // the cycle count of 2 comes from the edit field.
        QCOMPARE(h.page->job().passCount, 2u);
        QCOMPARE(h.page->job().passes[0].fill, std::uint8_t{0xAA});
        QCOMPARE(h.page->job().passes[1].fill, std::uint8_t{0xAA});
        QCOMPARE(h.page->job().cycles, 2u);
        QVERIFY(h.waitIdle());
        QCOMPARE(h.log().back(), QString(text::kTestFinished));
        QCOMPARE(h.boxTexts().back(), QString(text::kFinishedNoErrorsBox));

        // Quick mode writes 260 whole blocks (63 sectors) and the 4 sectors after them.
        const std::string content = ReadFile(image);
        // The size is checked first because the search below would also succeed on an empty
        // string, which is what ReadFile returns for an unreadable image.
        QCOMPARE(content.size(), std::size_t(8u << 20));
        QVERIFY(content.find_first_not_of('\xAA') == std::string::npos);
    }

    void dialogShowsLimitOnlyWithoutStopAtError() {
        COptionDialog dialog(nullptr); // no record: every flag off, limit 50
        QVERIFY(!dialog.quickTestBox()->isChecked());
        QVERIFY(!dialog.stopAtErrorBox()->isChecked());
        QCOMPARE(dialog.limitEdit()->text(), QString("50"));
        QVERIFY(LimitGroupShown(dialog));
        QVERIFY(dialog.formatTypeCombo()->isHidden());

        dialog.stopAtErrorBox()->click();
        QVERIFY(LimitGroupHidden(dialog));
        dialog.stopAtErrorBox()->click();
        QVERIFY(LimitGroupShown(dialog));
    }

    // Options... works on a copy: OK takes it back (after the range check), Cancel does not.
    void dialogTakesValuesBackOnOkOnly() {
        SysfsTree tree({});
        DiagnoseHarness h(tree.roots());
        // A copy by value, so the comparisons after Cancel are made against the old values and not
        // against the page's own record.
        const TestOptions before = h.page->options();

        bool seen = false;
        // The handler is registered before the click that opens the dialog. A failed check inside
        // it returns only from the lambda, and seen proves that the handler ran at all.
        OnNextModal<COptionDialog>([&](COptionDialog& dialog) {
            seen = true;
            QVERIFY(dialog.quickTestBox()->isChecked());
            QVERIFY(dialog.verifyBox()->isChecked());
            QVERIFY(dialog.stopAtErrorBox()->isChecked());
            QVERIFY(LimitGroupHidden(dialog));
            dialog.quickTestBox()->click();
            dialog.stopAtErrorBox()->click();
            QVERIFY(LimitGroupShown(dialog));
            dialog.cancelButton()->click();
        });
        h.page->optionsButton()->click();
        QVERIFY(seen);
        QCOMPARE(h.page->options().QuickTest, before.QuickTest);
        QCOMPARE(h.page->options().StopAtError, before.StopAtError);

        seen = false;
        OnNextModal<COptionDialog>([&](COptionDialog& dialog) {
            seen = true;
            dialog.stopAtErrorBox()->click();
            dialog.formatAfterDoneBox()->click();
            // The nearest values outside the range of 1 to 100. Each refusal adds one message box,
            // hence the two equal texts expected below.
            for (const char* refused : {"0", "101"}) {
                dialog.limitEdit()->setText(refused);
                dialog.okButton()->click();
                QVERIFY(dialog.isVisible()); // kept open after the range message
            }
            dialog.limitEdit()->setText("7");
            dialog.okButton()->click();
            QVERIFY(!dialog.isVisible());
        });
        h.page->optionsButton()->click();
        QVERIFY(seen);
        QCOMPARE(h.boxTexts(), QStringList({"Please enter an integer between 1 and 100.",
                                            "Please enter an integer between 1 and 100."}));
        QCOMPARE(h.page->options().StopAtError, 0);
        QCOMPARE(h.page->options().FormatAfterDone, 1);
        QCOMPARE(h.page->options().ErrLimit, 7);
    }

    // Accepted options reach the file when the page goes, and the next start reads them.
    void optionsSurviveRestart() {
        SysfsTree tree({});
        {
            // The block ends the first harness, and with it the page, before the file is read
            // again; without it the file would still hold the defaults.
            DiagnoseHarness h(tree.roots());
            OnNextModal<COptionDialog>([](COptionDialog& dialog) {
                // Each click flips a default: QuickTest goes off, WriteOnly on and StopAtError
                // off. The limit of 100 is the highest value accepted.
                dialog.quickTestBox()->click();
                dialog.writeOnlyBox()->click();
                dialog.stopAtErrorBox()->click();
                dialog.limitEdit()->setText("100");
                dialog.okButton()->click();
            });
            h.page->optionsButton()->click();
            QCOMPARE(ReadFile(quilvorn::testing::OptionsFile()), kDefaultFile); // not yet
        }
        const std::string expected =
            "FormatAfterDone=FALSE\r\nQuickTest=FALSE\r\nReadOnly=FALSE\r\n"
            "StopAtError=FALSE\r\nVerify=TRUE\r\nWriteOnly=TRUE\r\n"
            "FormatType=FAT16\r\nErrLimit=100\r\n";
        QCOMPARE(ReadFile(quilvorn::testing::OptionsFile()), expected);

        DiagnoseHarness again(tree.roots());
        // A reference into the page's options, so it must not be used once the window is reset
        // below.
        const TestOptions& options = again.page->options();
        QCOMPARE(options.QuickTest, 0);
        QCOMPARE(options.WriteOnly, 1);
        QCOMPARE(options.StopAtError, 0);
        QCOMPARE(options.ErrLimit, 100);
        // Closes the second page with nothing changed: loading and saving must not alter a byte of
        // the file.
        again.window.reset();
        QCOMPARE(ReadFile(quilvorn::testing::OptionsFile()), expected); // byte for byte
    }

    // The stored FormatType chooses the file system the format dialog offers first: FAT16, not
    // offered, stands for the FAT file system a card of that size comes with.
    void formatTypeChoosesTheOfferedFileSystem_data() {
        // Column names and types must match the QFETCH calls in the test function, which runs once
        // per row.
        QTest::addColumn<int>("formatType");
        QTest::addColumn<qulonglong>("sizeBytes");
        QTest::addColumn<QString>("offered");
        constexpr qulonglong kGiB = 1ull << 30;
        QTest::newRow("FAT16, size unknown") << 0 << 0ull << "FAT32";
        QTest::newRow("FAT16, 16 GiB") << 0 << 16 * kGiB << "FAT32";
        // 32 GiB is still offered FAT32, while 64 GiB gets exFAT. A stored type of 1 keeps FAT32
        // at 64 GiB as well.
        QTest::newRow("FAT16, 32 GiB") << 0 << 32 * kGiB << "FAT32";
        QTest::newRow("FAT16, 64 GiB") << 0 << 64 * kGiB << "exFAT";
        QTest::newRow("FAT32, 16 GiB") << 1 << 16 * kGiB << "FAT32";
        QTest::newRow("FAT32, 64 GiB") << 1 << 64 * kGiB << "FAT32";
    }

    void formatTypeChoosesTheOfferedFileSystem() {
        QFETCH(int, formatType);
        QFETCH(qulonglong, sizeBytes);
        QFETCH(QString, offered);
        FormatDialog dialog(nullptr, "/dev/sdz", sizeBytes, formatType);
        QCOMPARE(dialog.fileSystemCombo()->currentText(), offered);
        // The stored type changes only the preselected entry; both file systems stay available in
        // every row.
        QCOMPARE(dialog.fileSystemCombo()->count(), 2);
    }

private:
    std::unique_ptr<ScratchDirectory> m_scratch;
};

// Supplies main() with a QApplication, which widgets need. The moc file is included after it
// because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_MAIN(DiagnoseOptionsTest)
#include "diagnose_options_test.moc"
