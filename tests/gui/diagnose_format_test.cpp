// Formatting after a finished test: the completion box first, then the format dialog over a loop
// device with the log lines around it, and a file system that blkid and fsck accept.

#include "diagnose_test_support.h"
#include "engines/diag/diag_texts.h"
#include "gui/dialogs/format_dialog.h"
#include "gui/pages/diagnose/bar_static.h"
#include "gui/widgets/picture_button.h"

#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <fstream>
#include <iterator>

using quilvorn::engines::TestOptions;
using quilvorn::gui::EVENT_INFO;
using quilvorn::gui::FormatDialog;
using quilvorn::testing::deviceFixturesUnavailableReason;
using quilvorn::testing::DiagnoseHarness;
using quilvorn::testing::LoopDevice;
using quilvorn::testing::OnNextModal;
using quilvorn::testing::ReaderWith;
using quilvorn::testing::runTool;
using quilvorn::testing::SysfsTree;
namespace text = quilvorn::engines::diag_text;

namespace {

constexpr std::uint64_t kMediumBytes = 16u << 20;

std::string BlkidValue(const std::string& device, const std::string& tag) {
    auto run = runTool({"blkid", "-p", "-o", "value", "-s", tag, device});
    while (!run.output.empty() && run.output.back() == '\n') {
        run.output.pop_back();
    }
    return run.output;
}

} // namespace

class DiagnoseFormatTest : public QObject {
    Q_OBJECT

private slots:
    void init() {
        const std::string why = deviceFixturesUnavailableReason();
        QUILVORN_QSKIP_UNLESS(why.empty(), why);
        TestOptions options;
        options.FormatAfterDone = 1;
        quilvorn::testing::WriteOptions(options);
    }
    void cleanup() { quilvorn::gui::g_bBusy = 0; }

    void formatAfterFinishedTest_data() {
        QTest::addColumn<QString>("fileSystem");
        QTest::addColumn<QString>("label");
        QTest::addColumn<QString>("blkidType");
        QTest::addColumn<QString>("fsck");
        QTest::newRow("FAT32") << "FAT32"
                               << "QUILVORN"
                               << "vfat"
                               << "fsck.vfat";
        QTest::newRow("exFAT") << "exFAT"
                               << "Card 11 ch."
                               << "exfat"
                               << "fsck.exfat";
    }

    void formatAfterFinishedTest() {
        QFETCH(QString, fileSystem);
        QFETCH(QString, label);
        QFETCH(QString, blkidType);
        QFETCH(QString, fsck);
        std::string why;
        auto loop = LoopDevice::create(kMediumBytes, &why);
        QUILVORN_QSKIP_UNLESS(loop, why);
        SysfsTree tree({ReaderWith(loop->devicePath(), kMediumBytes)});
        DiagnoseHarness h(tree.roots());
        const QString drive = h.window->GetSelectedDrive();

        bool formatted = false;
        QStringList boxesBefore;
        QString offered;
        OnNextModal<FormatDialog>([&](FormatDialog& dialog) {
            // Still busy while formatting: tabs, drive and close stay blocked.
            QCOMPARE(quilvorn::gui::g_bBusy, 1);
            boxesBefore = h.boxTexts();
            offered = dialog.fileSystemCombo()->currentText();
            dialog.fileSystemCombo()->setCurrentText(fileSystem);
            // A label the file system refuses keeps the dialog open with the reason.
            dialog.labelEdit()->setText("TWELVE CHARS");
            dialog.startButton()->click();
            QVERIFY(dialog.isVisible());
            dialog.labelEdit()->setText(label);
            dialog.startButton()->click();
            // The format runs on its own thread; the dialog closes when it has ended.
            formatted = QTest::qWaitFor([&] { return !dialog.isVisible(); }, 60000);
        });
        h.page->startButton()->click();
        QVERIFY(h.waitIdle());
        QVERIFY(formatted);

        const QStringList lines = h.logFrom(text::kTestFinished);
        QCOMPARE(lines, QStringList({text::kTestFinished, "Format drive " + drive + " now.",
                                     "Format done."}));
        for (int row = h.log().size() - 3; row < h.log().size(); ++row) {
            QCOMPARE(h.kindOf(row), int(EVENT_INFO));
        }
        // The result first, as soon as the test has finished; then the format dialog, with the
        // stored FAT16 offered as FAT32, and the label's refusal in it.
        QCOMPARE(boxesBefore.size(), 2);
        QCOMPARE(boxesBefore.at(1), QString(text::kFinishedNoErrorsBox));
        QCOMPARE(h.prompt.logRowsAtBox.at(1), h.log().size() - 2);
        QCOMPARE(offered, QString("FAT32"));
        QCOMPARE(h.boxTexts().size(), 3);
        QVERIFY(h.boxTexts().at(2).contains("at most 11 characters"));

        QCOMPARE(QString::fromStdString(BlkidValue(loop->devicePath(), "TYPE")), blkidType);
        QCOMPARE(QString::fromStdString(BlkidValue(loop->devicePath(), "LABEL")), label);
        const auto check = runTool({fsck.toStdString(), "-n", loop->devicePath()});
        QVERIFY2(check.exitCode == 0, check.output.c_str());
        // The new file system is there, though this system does not mount it.
        h.settle();
        QVERIFY(h.page->usageBar()->text().startsWith("Not mounted"));
        // The stored type stays as it was.
        h.window.reset();
        std::ifstream options(quilvorn::testing::OptionsFile());
        const std::string stored((std::istreambuf_iterator<char>(options)),
                                 std::istreambuf_iterator<char>());
        QVERIFY(stored.find("FormatType=FAT16\r\n") != std::string::npos);
    }

    void formatClosedAfterTest() {
        std::string why;
        auto loop = LoopDevice::create(kMediumBytes, &why);
        QUILVORN_QSKIP_UNLESS(loop, why);
        SysfsTree tree({ReaderWith(loop->devicePath(), kMediumBytes)});
        DiagnoseHarness h(tree.roots());
        OnNextModal<FormatDialog>([](FormatDialog& dialog) { dialog.closeButton()->click(); });

        h.page->quickTestButton()->click();
        QVERIFY(h.waitIdle());

        const QStringList lines = h.logFrom(text::kTestFinished);
        QCOMPARE(lines.size(), 3);
        QCOMPARE(lines.back(), QString("Format canceled."));
        QCOMPARE(h.boxTexts().back(), QString(text::kFinishedNoErrorsBox));
        QCOMPARE(quilvorn::gui::g_bBusy, 0);
        QVERIFY(h.page->startButton()->isEnabled());
        QVERIFY(BlkidValue(loop->devicePath(), "TYPE").empty());
    }
};

QTEST_MAIN(DiagnoseFormatTest)
#include "diagnose_format_test.moc"
