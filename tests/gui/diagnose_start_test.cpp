// Start and Q-Test where no run begins: the cycle count's range, no drive, an empty reader, a
// card smaller than one cylinder and a medium whose geometry cannot be read (with its offer to
// format), all said before anything is asked, and the erase question, which names the drive,
// declined. Also Help and Exit. None of these needs a device: an image file stands for a card.

#include "diagnose_test_support.h"
#include "engines/diag/diag_texts.h"
#include "gui/app_profile.h"
#include "gui/dialogs/format_dialog.h"
#include "gui/help_window.h"
#include "gui/widgets/picture_button.h"
#include "gui/widgets/range_spin_edit.h"

#include <QDesktopServices>
#include <QFileInfo>
#include <QPushButton>
#include <QTextBrowser>
#include <QUrl>
#include <fstream>

using quilvorn::gui::EVENT_ERROR;
using quilvorn::gui::EVENT_INFO;
using quilvorn::gui::EVENT_WARNING;
using quilvorn::gui::FormatDialog;
using quilvorn::gui::PromptAnswer;
using quilvorn::gui::PromptButtons;
using quilvorn::gui::PromptIcon;
using quilvorn::testing::DiagnoseHarness;
using quilvorn::testing::FakeBlockDevice;
using quilvorn::testing::ScratchDirectory;
using quilvorn::testing::SysfsTree;
namespace text = quilvorn::engines::diag_text;

// The tests open a program window through DiagnoseHarness over a SysfsTree of fake drives, work
// one control and then read back what the user would have seen: the recorded prompts, the log and
// the running state. Prompt answers are queued before the click that needs them. The refusals are
// a table: refusals_data() gives the rows, and refusals() creates the card images, fills in the
// real drive path and runs the click. The metatype declarations let test columns carry these two
// types. The busy count is global, so it is reset after each test.
Q_DECLARE_METATYPE(std::vector<FakeBlockDevice>)
Q_DECLARE_METATYPE(QList<PromptAnswer>)

namespace {

// A reader with a card whose node cannot be queried (an empty file stands for it), and a
// reader without a card.
const FakeBlockDevice kUnreadable{"sdb", "usb", true, 62333952, "Generic", "SD/MMC Reader", {}, {}};
// Differs from kUnreadable only in the sector count, where zero stands for a reader without a
// card.
const FakeBlockDevice kEmptyReader{"sdb", "usb", true, 0, "Generic", "SD/MMC Reader", {}, {}};
// A reader with a card: an image file of 8 MiB stands for it.
constexpr std::uint64_t kMediumBytes = 8u << 20;
// The size is in 512-byte sectors, so 8 MiB gives 16384. The image path stays empty here because
// the scratch directory does not exist yet; refusals() finds the entry by vendor and size and
// fills the path in.
const FakeBlockDevice kMedium{"sdb",     "usb",           true, kMediumBytes / 512,
                              "Generic", "SD/MMC Reader", {},   {}};
// A reader with a card smaller than one cylinder: an image file of 4 MiB.
constexpr std::uint64_t kSmallBytes = 4u << 20;
const FakeBlockDevice kSmall{"sdb",     "usb",           true, kSmallBytes / 512,
                             "Generic", "SD/MMC Reader", {},   {}};

// Makes a file of the wanted length by writing only its last byte; the gap before it reads as
// zeros. The size must be at least 1. The stream closes on return, so the file is complete before
// a device entry points to it.
std::string MakeImage(const std::string& path, std::uint64_t sizeBytes) {
    std::ofstream out(path, std::ios::binary);
    // For 8 MiB this seeks to offset 8388607, and the one byte put there makes the length 8388608.
    out.seekp(static_cast<std::streamoff>(sizeBytes) - 1);
    out.put('\0');
    return path;
}

// Log lines with their kinds, as "kind:text".
QStringList Tagged(const DiagnoseHarness& h, int fromRow) {
    // Callers pass the row count taken before the click, so lines logged while the window was
    // starting up are left out. No new lines gives an empty list.
    QStringList out;
    const QStringList lines = h.log();
    for (int row = fromRow; row < lines.size(); ++row) {
        out << QString::number(h.kindOf(row)) + ":" + lines[row];
    }
    return out;
}

// Info, Warning and Error build expected lines in the format of Tagged(), so one comparison checks
// kind, text and order together.
QString Info(const QString& line) {
    return QString::number(EVENT_INFO) + ":" + line;
}
QString Warning(const QString& line) {
    return QString::number(EVENT_WARNING) + ":" + line;
}
QString Error(const QString& line) {
    return QString::number(EVENT_ERROR) + ":" + line;
}

// Records the URLs the page asks the desktop to open.
class UrlRecorder : public QObject {
    Q_OBJECT
public:
    QList<QUrl> urls;
public slots:
    // Has to be a slot, since QDesktopServices calls the handler by its name, "open".
    void open(const QUrl& url) { urls << url; }
};

} // namespace

// Qt Test runs the private slots one after another in one process. Each test declares its tree
// before its harness, so the fake devices outlive the window that uses them.
class DiagnoseStartTest : public QObject {
    Q_OBJECT

private slots:
    // Runs after every data row too, also when a check has ended the test early, so a busy count
    // left behind cannot spoil the next row.
    void cleanup() { quilvorn::gui::g_bBusy = 0; }

    // 0 and 101 lie just outside the range. The long number does not fit a 32-bit integer and must
    // still give the range message, while empty text has a message of its own.
    void cycleCountOutsideRangeStartsNothing_data() {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("message");
        QTest::newRow("0") << "0"
                           << "Please enter an integer between 1 and 100.";
        QTest::newRow("101") << "101"
                             << "Please enter an integer between 1 and 100.";
        QTest::newRow("too long") << "99999999999"
                                  << "Please enter an integer between 1 and 100.";
        QTest::newRow("empty") << ""
                               << "Please enter an integer.";
    }

    void cycleCountOutsideRangeStartsNothing() {
        QFETCH(QString, typed);
        QFETCH(QString, message);
        // This drive would raise the geometry question, so seeing only the number message shows
        // that the count is checked first.
        SysfsTree tree({kUnreadable});
        DiagnoseHarness h(tree.roots());
        const int rows = h.log().size();

        h.page->cycleEdit()->setText(typed);
        h.page->startButton()->click();

        QCOMPARE(h.boxTexts(), QStringList({message}));
        // A failed QCOMPARE returns from the test, so front() is reached only once the single box
        // is confirmed.
        QCOMPARE(h.prompt.requests.front().caption, quilvorn::gui::ProgramBaseName());
        QCOMPARE(h.log().size(), rows);
        QVERIFY(!h.page->isRunning());
    }

    // Steps stop at the limits: 1 - 1 stays 1, and 99 + 5 gives 100 rather than 104. From 0,
    // already below the range, one step up lands on 1.
    void cycleArrowsStayInRange() {
        SysfsTree tree({});
        DiagnoseHarness h(tree.roots());
        quilvorn::gui::RangeSpinEdit& cycles = *h.page->cycleEdit();
        QCOMPARE(cycles.text(), QString("1"));
        cycles.stepBy(-1);
        QCOMPARE(cycles.text(), QString("1"));
        cycles.setText("99");
        cycles.stepBy(5);
        QCOMPARE(cycles.text(), QString("100"));
        cycles.setText("0");
        cycles.stepBy(1);
        QCOMPARE(cycles.text(), QString("1"));
        // Digits only.
        cycles.setText("");
        QTest::keyClicks(&cycles, "1x2");
        QCOMPARE(cycles.text(), QString("12"));
    }

    // The boxes column lists every expected prompt in order, and logLines holds the new log lines
    // with their kinds. An empty list means that nothing may be logged.
    void refusals_data() {
        QTest::addColumn<bool>("quick");
        QTest::addColumn<std::vector<FakeBlockDevice>>("drives");
        QTest::addColumn<QList<PromptAnswer>>("answers");
        QTest::addColumn<bool>("closeFormatDialog");
        QTest::addColumn<QStringList>("boxes");
        QTest::addColumn<QStringList>("logLines");

        const std::vector<FakeBlockDevice> none;
        const std::vector<FakeBlockDevice> unreadable = {kUnreadable};
        const std::vector<FakeBlockDevice> empty = {kEmptyReader};
        const std::vector<FakeBlockDevice> medium = {kMedium};
        const std::vector<FakeBlockDevice> small = {kSmall};
        const QString drive = "/dev/sdb"; // replaced by the fixture's path below
        const QList<PromptAnswer> yes = {PromptAnswer::Yes};
        const QList<PromptAnswer> no = {PromptAnswer::No};
        // The question names the drive it would erase.
        const QString erase =
            QString(text::kEraseQuestion) + "\n\nDrive: Generic SD/MMC Reader, 8.0 MB, " + drive;

        QTest::newRow("Start, no drive") << false << none << QList<PromptAnswer>{} << false
                                         << QStringList{text::kNoSelectedDriveBox}
                                         << QStringList{Warning(text::kNoDrivesSelected)};
        // Q-Test shows the same box as Start but logs nothing. The same holds for a declined erase
        // and a closed format dialog, whereas the failed medium checks below log in both modes.
        QTest::newRow("Q-Test, no drive")
            << true << none << QList<PromptAnswer>{} << false
            << QStringList{text::kNoSelectedDriveBox} << QStringList{};
        QTest::newRow("Start, declined")
            << false << medium << QList<PromptAnswer>{PromptAnswer::Cancel} << false
            << QStringList{erase} << QStringList{Warning(text::kTestingAborted)};
        QTest::newRow("Q-Test, declined")
            << true << medium << QList<PromptAnswer>{PromptAnswer::Cancel} << false
            << QStringList{erase} << QStringList{};
        // The medium is looked at before anything is asked.
        for (const bool quick : {false, true}) {
            const char* which = quick ? "Q-Test" : "Start";
            QTest::addRow("%s, empty reader", which)
                << quick << empty << QList<PromptAnswer>{} << false << QStringList{text::kNoCardBox}
                << QStringList{Warning(text::kEmptyDrive)};
            QTest::addRow("%s, smaller than a cylinder", which)
                << quick << small << QList<PromptAnswer>{} << false << QStringList{text::kTooSmall}
                << QStringList{Error(text::kTooSmall)};
            // Answering No leads to a second box, so two texts are expected for one queued answer.
            QTest::addRow("%s, no geometry, no format", which)
                << quick << unreadable << no << false
                << QStringList{text::kNoTotalSectorsQuestion, text::kNoTotalSectorsBox}
                << QStringList{Error(text::kNoTotalSectors)};
        }
        // After Yes the format dialog takes the place of the second box, and closing it ends the
        // start.
        QTest::newRow("Start, no geometry, format closed")
            << false << unreadable << yes << true << QStringList{text::kNoTotalSectorsQuestion}
            << QStringList{Info("Format drive " + drive + " now."), Warning("Format canceled.")};
        QTest::newRow("Q-Test, no geometry, format closed")
            << true << unreadable << yes << true << QStringList{text::kNoTotalSectorsQuestion}
            << QStringList{};
    }

    void refusals() {
        QFETCH(bool, quick);
        QFETCH(std::vector<FakeBlockDevice>, drives);
        QFETCH(QList<PromptAnswer>, answers);
        QFETCH(bool, closeFormatDialog);
        QFETCH(QStringList, boxes);
        QFETCH(QStringList, logLines);
        ScratchDirectory scratch;
        for (FakeBlockDevice& device : drives) {
            for (const std::uint64_t bytes : {kMediumBytes, kSmallBytes}) {
                // The other two readers share this vendor, but their sector counts, 62333952 and
                // 0, match neither image size, so they keep an empty target.
                if (device.vendor == kMedium.vendor && device.sizeSectors == bytes / 512) {
                    device.devNodeTarget = MakeImage(scratch.path() + "/card.img", bytes);
                }
            }
        }
        SysfsTree tree(drives);
        DiagnoseHarness h(tree.roots());
        const int rows = h.log().size();
        // The path is known only once the window has listed the drives, so the placeholder in the
        // expected texts is replaced here, before any comparison.
        const QString drive = h.window->GetSelectedDrive();
        logLines.replaceInStrings("/dev/sdb", drive);
        boxes.replaceInStrings("/dev/sdb", drive);
        h.prompt.answers.assign(answers.begin(), answers.end());
        bool formatDialogShown = false;
        if (closeFormatDialog) {
            // Set up before the click because the dialog is modal and has to be closed from within
            // its own event loop.
            quilvorn::testing::OnNextModal<FormatDialog>([&](FormatDialog& dialog) {
                formatDialogShown = true;
                QVERIFY(dialog.windowTitle().contains(drive));
                dialog.closeButton()->click();
            });
        }

        (quick ? h.page->quickTestButton() : h.page->startButton())->click();
        QVERIFY(h.waitStarted()); // the start looks at the card off the window thread

        QCOMPARE(h.boxTexts(), boxes);
        QCOMPARE(Tagged(h, rows), logLines);
        QCOMPARE(formatDialogShown, closeFormatDialog);
        QVERIFY(!h.page->isRunning());
        // Checked here because cleanup() would hide a busy count that a refused start failed to
        // give back.
        QCOMPARE(quilvorn::gui::g_bBusy, 0);
        for (const auto& request : h.prompt.requests) {
            // Enter alone erases nothing.
            QCOMPARE(request.defaultAnswer.has_value(),
                     request.text.startsWith(text::kEraseQuestion));
            if (request.defaultAnswer) {
                QCOMPARE(*request.defaultAnswer, PromptAnswer::Cancel);
                QCOMPARE(request.buttons, PromptButtons::OkCancel);
            }
            if (request.text == text::kNoTotalSectorsQuestion) {
                QCOMPARE(request.caption, QString("Probelm"));
                QCOMPARE(request.buttons, PromptButtons::YesNo);
                QCOMPARE(request.icon, PromptIcon::Warning);
                // The cast gives both sides the same pointer type, which QCOMPARE needs.
                QCOMPARE(request.owner.data(), static_cast<QWidget*>(h.page));
            } else {
                QCOMPARE(request.caption, quilvorn::gui::ProgramBaseName());
            }
        }
    }

    // Help shows the shipped page in the program's own help window, also without a browser.
    void helpShowsTheShippedPage() {
        UrlRecorder recorder;
        // Catches any attempt to open a local file through the desktop, so the empty list below
        // shows that no browser was asked for.
        QDesktopServices::setUrlHandler("file", &recorder, "open");
        SysfsTree tree({});
        DiagnoseHarness h(tree.roots());

        h.page->helpButton()->click();

        // Removed before the first check: a failing check returns at once and would leave the
        // handler pointing to a destroyed local object.
        QDesktopServices::unsetUrlHandler("file");
        QVERIFY(recorder.urls.empty());
        const quilvorn::gui::HelpWindow* help = h.window->helpWindow();
        QVERIFY(help != nullptr);
        QVERIFY(help->isVisible());
        const QFileInfo page(help->browser()->source().toLocalFile());
        QCOMPARE(page.fileName(), QString("quilvorn-help.html"));
        QVERIFY2(page.isFile(), qPrintable(page.filePath()));
        QCOMPARE(help->browser()->documentTitle(), QString("Quilvorn Help"));
        QVERIFY(h.prompt.requests.empty());
    }

    void exitClosesTheProgramWhenIdle() {
        SysfsTree tree({});
        DiagnoseHarness h(tree.roots());
        // Without this check, a window that never opened would also pass the test below.
        QVERIFY(h.window->isVisible());
        h.page->exitButton()->click();
        QVERIFY(!h.window->isVisible());
        QVERIFY(h.prompt.requests.empty());
    }
};

// The windows need the application object this macro creates. The include after it brings in the
// moc code for the Q_OBJECT classes declared in this source file.
QTEST_MAIN(DiagnoseStartTest)
#include "diagnose_start_test.moc"
