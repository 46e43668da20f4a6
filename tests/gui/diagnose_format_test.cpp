// Formatting after a finished test: the format dialog over a loop device, the log lines around
// it, the completion box after them, and a file system that blkid and fsck accept.

#include "diagnose_test_support.h"
#include "engines/diag/diag_texts.h"
#include "gui/pages/diagnose/bar_static.h"
#include "gui/pages/diagnose/format_dialog.h"
#include "gui/widgets/picture_button.h"

#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>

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
        OnNextModal<FormatDialog>([&](FormatDialog& dialog) {
            // Still busy while formatting: tabs, drive and close stay blocked.
            QCOMPARE(quilvorn::gui::g_bBusy, 1);
            dialog.fileSystemCombo()->setCurrentText(fileSystem);
            // A label the file system refuses keeps the dialog open with the reason.
            dialog.labelEdit()->setText("TWELVE CHARS");
            dialog.startButton()->click();
            QVERIFY(dialog.isVisible());
            dialog.labelEdit()->setText(label);
            dialog.startButton()->click();
            formatted = !dialog.isVisible();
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
        // The label's refusal, then the completion box once the format lines are in the log.
        QCOMPARE(h.boxTexts().size(), 3);
        QVERIFY(h.boxTexts().at(1).contains("at most 11 characters"));
        QCOMPARE(h.boxTexts().at(2), QString(text::kFinishedNoErrorsBox));
        QCOMPARE(h.prompt.logRowsAtBox.back(), h.log().size());

        QCOMPARE(QString::fromStdString(BlkidValue(loop->devicePath(), "TYPE")), blkidType);
        QCOMPARE(QString::fromStdString(BlkidValue(loop->devicePath(), "LABEL")), label);
        const auto check = runTool({fsck.toStdString(), "-n", loop->devicePath()});
        QVERIFY2(check.exitCode == 0, check.output.c_str());
        // The new file system is there, though this system does not mount it.
        QVERIFY(h.page->usageBar()->text().startsWith("Not mounted"));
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
        QVERIFY(BlkidValue(loop->devicePath(), "TYPE").empty());
    }
};

QTEST_MAIN(DiagnoseFormatTest)
#include "diagnose_format_test.moc"
