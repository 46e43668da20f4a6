// The main window on a fixture drive list: start-up, Refresh, the drive selector, the busy
// flag with its close and tab guards, and the messages the pages receive.

#include "gui/busy_flag.h"
#include "gui/dialog_units.h"
#include "gui/help_window.h"
#include "gui/main_window.h"
#include "gui/pages/diagnose/bar_static.h"
#include "gui/pages/diagnose_page.h"
#include "gui/pages/page_base.h"
#include "gui/widgets/drive_combo_box.h"
#include "gui/widgets/picture_button.h"
#include "gui/widgets/range_spin_edit.h"
#include "gui/widgets/tab_control.h"
#include "gui_test_support.h"
#include "support/sysfs_tree.h"

#include <QApplication>
#include <QClipboard>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QProgressBar>
#include <QPushButton>
#include <QTabBar>
#include <QTest>
#include <QTextBrowser>
#include <QTimer>
#include <filesystem>
#include <memory>
#include <optional>

using quilvorn::gui::EVENT_INFO;
using quilvorn::gui::EventLog;
using quilvorn::gui::MainWindow;
using quilvorn::gui::PromptAnswer;
using quilvorn::gui::PromptButtons;
using quilvorn::gui::PromptIcon;
using quilvorn::gui::WM_DRIVE_CHANGED;
using quilvorn::gui::WM_PAGE_SHOWN;
using quilvorn::testing::FakeBlockDevice;
using quilvorn::testing::PageEventRecorder;
using quilvorn::testing::ScriptedPrompt;
using quilvorn::testing::SysfsTree;

// Qt Test keeps data columns in a QVariant, so the enum types used as columns in
// frameworkBoxes_data must be declared as meta types. The macro works only at global scope and
// must stand before the first addColumn or QFETCH of the type.
Q_DECLARE_METATYPE(quilvorn::gui::PromptButtons)
Q_DECLARE_METATYPE(quilvorn::gui::PromptIcon)
Q_DECLARE_METATYPE(std::optional<quilvorn::gui::PromptIcon>)

namespace {

// A USB card reader with a card, an SD card in a built-in reader, and a fixed SATA disk that
// must not be listed.
const std::vector<FakeBlockDevice> kTwoDrives = {
    {"sda", "ata", false, 500118192, "ATA", "Samsung SSD 860", {"sda1"}, {}},
    {"sdb", "usb", true, 62333952, "Generic", "SD/MMC Reader", {"sdb1"}, {}},
    {"mmcblk0", "mmc", false, 15523840, "", "SD16G", {}, {}},
};

// Opens the window on roots and records the pages' messages from the start.
struct Harness {
    // The recorder starts watching only after the window is built. It still sees the start-up
    // messages because they are delivered when events are next processed, so a test must turn the
    // event loop before it reads records.
    explicit Harness(const quilvorn::storage::SystemRoots& roots)
        : window(std::make_unique<MainWindow>(roots, &prompt)) {
        for (int i = 0; i < quilvorn::gui::TabControl::kPageCount; ++i) {
            recorder.watch(window->GetPage(i), i);
        }
    }
    // The busy flag is global, so a test that leaves it set would hand it to the next one. This
    // body runs before the members are destroyed, while the window can still take the call.
    ~Harness() { window->SetBusy(false); }

    // Handling events once more after the window is exposed delivers the queued start-up messages,
    // so a test that clears the records after this call starts from an empty list. A failed
    // QVERIFY here leaves only this helper; the test is marked failed but its own body goes on.
    void showAndSettle() {
        window->show();
        QVERIFY(QTest::qWaitForWindowExposed(window.get()));
        QCoreApplication::processEvents();
    }

    ScriptedPrompt prompt;
    PageEventRecorder recorder;
    // Declared last, so it is destroyed first. The window holds the address of prompt, and the
    // recorder watches its pages, so both must still exist while the window goes away.
    std::unique_ptr<MainWindow> window;
};

// Column 1 of a row is the message. Column 0 and the kind role are left out, so lists built here
// compare the wording and the order of the rows only.
QStringList LogLines(const EventLog& log) {
    QStringList lines;
    for (int i = 0; i < log.topLevelItemCount(); ++i) {
        lines << log.topLevelItem(i)->text(1);
    }
    return lines;
}

// Turns records into text so that a failed comparison can be read: a record of page 2 with
// WM_DRIVE_CHANGED becomes "Inspect:WM_DRIVE_CHANGED". An index outside the four names gives an
// empty name instead of an out-of-range access, and an unexpected type shows as ":other".
QStringList Describe(const std::vector<PageEventRecorder::Record>& records) {
    static const QStringList pages = {"Diagnose", "Speed", "Inspect", "Promise"};
    QStringList out;
    for (const auto& [index, type] : records) {
        out << pages.value(index) + (type == WM_DRIVE_CHANGED ? ":WM_DRIVE_CHANGED"
                                     : type == WM_PAGE_SHOWN  ? ":WM_PAGE_SHOWN"
                                                              : ":other");
    }
    return out;
}

// Compared as a whole list, so it demands one message for each page, in page order, and nothing
// besides: a second message to a page or a missing one fails the test.
const QStringList kDriveChangedToAll = {"Diagnose:WM_DRIVE_CHANGED", "Speed:WM_DRIVE_CHANGED",
                                        "Inspect:WM_DRIVE_CHANGED", "Promise:WM_DRIVE_CHANGED"};

QStringList ComboTexts(const QComboBox& combo) {
    QStringList texts;
    for (int i = 0; i < combo.count(); ++i) {
        texts << combo.itemText(i);
    }
    return texts;
}

// Enumerates again on each call, so the expected texts follow the fixture as it stands at that
// moment. The tests that use it check that the selector mirrors the enumeration, not how an entry
// is worded.
QStringList EntryTexts(bool physical, const quilvorn::storage::SystemRoots& roots) {
    QStringList texts;
    for (const auto& entry : quilvorn::storage::FillDriveList(physical, roots)) {
        texts << QString::fromStdString(entry.text);
    }
    return texts;
}

// The entries of the main window's Help menu.
QList<QAction*> HelpMenu(const MainWindow& window) {
    // The menu is found by its text with the mnemonic, so renaming it gives an empty list.
    // aboutBox reads that list through value(), which yields null for a missing entry, and fails
    // there instead of crashing.
    for (QAction* action : window.findChild<QMenuBar*>()->actions()) {
        if (action->text() == "&Help" && action->menu() != nullptr) {
            return action->menu()->actions();
        }
    }
    return {};
}

} // namespace

// Each test builds its own drive tree and then its own window, in that order, so the tree outlasts
// the window that reads it. Most then settle, clear the records or note the number of log rows,
// act through the widgets, and compare only what was added since.
class MainWindowTest : public QObject {
    Q_OBJECT

private slots:
    // Qt Test calls this after each test function and each data row, a failed one included.
    // busyDisablesSelectorAndRefresh expects exactly 1 after one SetBusy(true), which holds only
    // if the flag starts at 0.
    void cleanup() { quilvorn::gui::g_bBusy = 0; }

    void startupLogsAndFirstMessages() {
        SysfsTree tree(kTwoDrives);
        Harness h(tree.roots());
        QCoreApplication::processEvents();

        const QStringList lines = LogLines(*h.window->eventLog());
        // next walks the log because the pattern line may or may not be there. value() gives an
        // empty string past the end, so a log that is too short fails a comparison instead of
        // reading out of range.
        int next = 0;
        QCOMPARE(lines.value(next++), QString("Quilvorn started."));
        if (lines.value(next).startsWith("Test patterns loaded")) {
            ++next; // the Diagnose page's pattern line, written while it is created
        }
        QCOMPARE(lines.value(next++), QString("Drives refreshed."));
        QCOMPARE(lines.value(next++), QString("2 removable drive(s) found."));
        // With the pattern line next is now 4 and rows 0, 2 and 3 are checked; without it next is
        // 3 and the rows are 0, 1 and 2. The pattern line's own kind is left open either way.
        for (int row : {0, next - 2, next - 1}) {
            QCOMPARE(h.window->eventLog()->topLevelItem(row)->data(0, EventLog::KindRole).toInt(),
                     int(EVENT_INFO));
        }

        // The order counts: the first page hears that it is shown before any page hears of a
        // drive. The other three get no WM_PAGE_SHOWN, since they have not been in view.
        QCOMPARE(Describe(h.recorder.records),
                 QStringList({"Diagnose:WM_PAGE_SHOWN", "Diagnose:WM_DRIVE_CHANGED",
                              "Speed:WM_DRIVE_CHANGED", "Inspect:WM_DRIVE_CHANGED",
                              "Promise:WM_DRIVE_CHANGED"}));

        // The list shows what enumeration found, the first drive selected.
        QCOMPARE(ComboTexts(*h.window->driveComboBox()), EntryTexts(false, tree.roots()));
        QCOMPARE(h.window->driveComboBox()->currentIndex(), 0);
        const auto entries = quilvorn::storage::FillDriveList(false, tree.roots());
        QCOMPARE(h.window->GetSelectedDrive(), QString::fromStdString(entries.at(0).devicePath));

        QCOMPARE(h.window->tabControl()->currentIndex(), 0);
        QCOMPARE(h.window->tabControl()->tabText(0), QString("Diagnose"));
        QCOMPARE(h.window->tabControl()->tabText(1), QString("Speed"));
        QCOMPARE(h.window->tabControl()->tabText(2), QString("Inspect"));
        QCOMPARE(h.window->tabControl()->tabText(3), QString("Promise"));
        // Valid pages are 0 to 3, so -1 and 4 are the nearest indexes outside on each side. Both
        // must give null, not a neighbouring page.
        QVERIFY(h.window->GetPageWindow(-1) == nullptr);
        QVERIFY(h.window->GetPageWindow(4) == nullptr);
        QVERIFY(h.prompt.requests.empty());
    }

    void refreshWithNoDrive() {
        SysfsTree tree({});
        Harness h(tree.roots());
        h.showAndSettle();
        h.recorder.records.clear();
        // The start-up lines include a refresh of their own, so only the rows past this count can
        // be credited to the click.
        const int rowsBefore = h.window->eventLog()->topLevelItemCount();

        QTest::mouseClick(h.window->refreshButton(), Qt::LeftButton);
        QCoreApplication::processEvents();

        const QStringList lines = LogLines(*h.window->eventLog()).mid(rowsBefore);
        QCOMPARE(lines, QStringList({"Drives refreshed.", "0 removable drive(s) found."}));
        QCOMPARE(h.window->driveComboBox()->count(), 0);
        QCOMPARE(h.window->driveComboBox()->currentIndex(), -1);
        QCOMPARE(h.window->GetSelectedDrive(), QString());
        // The pages are told even though the list is empty before and after. Without that message
        // a page could go on working with a drive that is gone.
        QCOMPARE(Describe(h.recorder.records), kDriveChangedToAll);
    }

    void selectionChangeTellsEveryPageOnce() {
        SysfsTree tree(kTwoDrives);
        Harness h(tree.roots());
        h.showAndSettle();
        h.recorder.records.clear();
        const int rowsBefore = h.window->eventLog()->topLevelItemCount();

        // A real key press on the selector, moving it from index 0 to 1, takes the same path as a
        // user's choice. Unlike Refresh, this path writes nothing to the log.
        QTest::keyClick(h.window->driveComboBox(), Qt::Key_Down);
        QCoreApplication::processEvents();

        QCOMPARE(h.window->driveComboBox()->currentIndex(), 1);
        const auto entries = quilvorn::storage::FillDriveList(false, tree.roots());
        QCOMPARE(h.window->GetSelectedDrive(), QString::fromStdString(entries.at(1).devicePath));
        QCOMPARE(Describe(h.recorder.records), kDriveChangedToAll);
        QCOMPARE(h.window->eventLog()->topLevelItemCount(), rowsBefore); // nothing logged
    }

    void busyDisablesSelectorAndRefresh() {
        SysfsTree tree(kTwoDrives);
        Harness h(tree.roots());
        h.showAndSettle();
        h.recorder.records.clear();

        h.window->SetBusy(true);
        QCOMPARE(quilvorn::gui::g_bBusy, 1);
        QVERIFY(!h.window->driveComboBox()->isEnabled());
        QVERIFY(!h.window->refreshButton()->isEnabled());
        QVERIFY(h.window->modeButton()->isEnabled()); // the hidden mode button is left alone
        QVERIFY(h.window->modeButton()->isHidden());

        // The drive cannot change under a running job.
        QTest::keyClick(h.window->driveComboBox(), Qt::Key_Down);
        // A disabled widget drops the key press and the click, so neither the selection nor a
        // refresh gets through. The empty record list below proves the second, since a refresh
        // tells every page.
        QTest::mouseClick(h.window->refreshButton(), Qt::LeftButton);
        QCoreApplication::processEvents();
        QCOMPARE(h.window->driveComboBox()->currentIndex(), 0);
        QVERIFY(h.recorder.records.empty());

        h.window->SetBusy(false);
        QCOMPARE(quilvorn::gui::g_bBusy, 0);
        QVERIFY(h.window->driveComboBox()->isEnabled());
        QVERIFY(h.window->refreshButton()->isEnabled());
    }

    void modeButtonSwitchesListing() {
        SysfsTree tree(kTwoDrives);
        Harness h(tree.roots());
        h.showAndSettle();
        h.recorder.records.clear();
        QPushButton* mode = h.window->modeButton();
        const int rowsBefore = h.window->eventLog()->topLevelItemCount();

        // click() works on a hidden button, which this one is, as long as it is enabled.
        mode->click();
        QCoreApplication::processEvents();
        // The caption names the listing that the next click brings, not the one in view: "Logical"
        // stands on the button while the physical list is shown. That is why the expected entries
        // are asked for with true here and with false once the caption is "Physical" again.
        QCOMPARE(mode->text(), QString("Logical"));
        QCOMPARE(ComboTexts(*h.window->driveComboBox()), EntryTexts(true, tree.roots()));
        QCOMPARE(h.window->driveComboBox()->currentIndex(), 0);
        QCOMPARE(h.window->eventLog()->topLevelItemCount(), rowsBefore);
        // Switching the mode by itself neither logs nor notifies. The pages learn of the new list
        // only through a separate notification, such as the one Refresh sends.
        QVERIFY(h.recorder.records.empty());

        // Refresh keeps the mode that the caption implies.
        h.window->Refresh();
        QCOMPARE(ComboTexts(*h.window->driveComboBox()), EntryTexts(true, tree.roots()));

        mode->click();
        QCOMPARE(mode->text(), QString("Physical"));
        QCOMPARE(ComboTexts(*h.window->driveComboBox()), EntryTexts(false, tree.roots()));
    }

    // The close box goes through the guard.
    void closeGuard_data() {
        QTest::addColumn<bool>("busy");
        QTest::newRow("busy") << true;
        QTest::newRow("idle") << false;
    }

    void closeGuard() {
        QFETCH(bool, busy);
        SysfsTree tree(kTwoDrives);
        Harness h(tree.roots());
        h.showAndSettle();
        h.window->SetBusy(busy);

        // The close event is handled inside this call and the scripted prompt answers without
        // waiting for a user, so the outcome can be checked on the next line.
        h.window->close();

        if (busy) {
            QCOMPARE(h.prompt.requests.size(), std::size_t(1));
            const auto& box = h.prompt.requests.front();
            QCOMPARE(box.caption, QString("WARNNING"));
            QCOMPARE(box.text, QString("Stop operation before close application!"));
            QCOMPARE(box.icon, PromptIcon::Warning);
            QCOMPARE(box.buttons, PromptButtons::Ok);
            QVERIFY(box.owner == h.window.get());
            QVERIFY(h.window->isVisible());
        } else {
            QVERIFY(h.prompt.requests.empty());
            QVERIFY(!h.window->isVisible());
        }
    }

    // Enter in a field takes the value and Esc does nothing: neither ends the program, busy or
    // not, wherever the focus is.
    void enterAndEscapeKeepTheWindow_data() {
        QTest::addColumn<QString>("where");
        QTest::addColumn<int>("key");
        QTest::addColumn<bool>("busy");
        // Four places and three keys give 12 idle rows; the two busy rows below make 14. Return
        // and the keypad's Enter are separate key codes in Qt and can be handled differently, so
        // both are tried.
        for (const char* where : {"test cycle", "event log", "drive selector", "window"}) {
            for (const auto& [name, key] :
                 {std::pair{"return", int(Qt::Key_Return)}, std::pair{"enter", int(Qt::Key_Enter)},
                  std::pair{"escape", int(Qt::Key_Escape)}}) {
                QTest::addRow("%s, %s, idle", where, name) << QString(where) << key << false;
            }
        }
        QTest::addRow("window, escape, busy") << QString("window") << int(Qt::Key_Escape) << true;
        QTest::addRow("window, return, busy") << QString("window") << int(Qt::Key_Return) << true;
    }

    void enterAndEscapeKeepTheWindow() {
        QFETCH(QString, where);
        QFETCH(int, key);
        QFETCH(bool, busy);
        SysfsTree tree(kTwoDrives);
        Harness h(tree.roots());
        h.showAndSettle();
        auto* page = static_cast<quilvorn::gui::CCardDiagDialog*>(h.window->GetPage(0));
        QWidget* target = h.window.get();
        if (where == "test cycle") {
            target = page->cycleEdit();
            target->setFocus();
            // Selects what the field already holds so that the 7 replaces it. Without this the
            // digit would join the existing text and the value checked at the end would not be 7.
            QTest::keyClick(target, Qt::Key_A, Qt::ControlModifier);
            QTest::keyClicks(target, "7");
        } else if (where == "event log") {
            target = h.window->eventLog();
        } else if (where == "drive selector") {
            target = h.window->driveComboBox();
        }
        target->setFocus();
        h.window->SetBusy(busy);

        // A real keypad Enter arrives with the keypad modifier, so the event is sent the way a
        // keyboard would send it.
        QTest::keyClick(target, Qt::Key(key),
                        key == Qt::Key_Enter ? Qt::KeypadModifier : Qt::NoModifier);
        QCoreApplication::processEvents();

        QVERIFY(h.window->isVisible());
        // No box in the busy rows shows that the key did not even try to close the window, because
        // closing while busy raises the warning that closeGuard checks.
        QVERIFY(h.prompt.requests.empty());
        // Only Return and Enter promise to take the typed value. After Escape the content of the
        // field is left open, so it is not checked.
        if (where == "test cycle" && key != Qt::Key_Escape) {
            QCOMPARE(page->cycleEdit()->integer(), std::optional<int>(7));
        }
    }

    // Refresh keeps the drive the user chose while it is listed as the same drive; another
    // stick under its name, or none, gives the first drive.
    void refreshKeepsTheChosenDrive() {
        SysfsTree tree(kTwoDrives);
        Harness h(tree.roots());
        h.showAndSettle();
        auto* drives = h.window->driveComboBox();
        QTest::keyClick(drives, Qt::Key_Down);
        QCoreApplication::processEvents();
        QCOMPARE(drives->currentIndex(), 1);
        const QString chosen = h.window->GetSelectedDrive();
        // The memory card in the built-in reader is listed first, so one press of Down from index
        // 0 lands on sdb. The rest of the test needs the choice to differ from the first entry, or
        // falling back to it could not be told from keeping it.
        QVERIFY(chosen.endsWith("sdb"));

        h.recorder.records.clear();
        QTest::mouseClick(h.window->refreshButton(), Qt::LeftButton);
        QCoreApplication::processEvents();
        QCOMPARE(h.window->GetSelectedDrive(), chosen);
        // The pages are told again although the selection stayed the same, so a refresh is a cue
        // to reread the drive and not only a sign of a changed choice.
        QCOMPARE(Describe(h.recorder.records), kDriveChangedToAll);

        // The same name now belongs to another stick.
        const auto model = tree.root() / "sys" / "block" / "sdb" / "device" / "model";
        QVERIFY(QFile::exists(QString::fromStdString(model.string())));
        {
            // The inner block closes the file and so flushes the new model before the refresh
            // reads it.
            QFile file(QString::fromStdString(model.string()));
            QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
            file.write("Other Stick\n");
        }
        QTest::mouseClick(h.window->refreshButton(), Qt::LeftButton);
        // The path /sdb is still listed, but its model changed from "SD/MMC Reader" to "Other
        // Stick". Matching by path alone would have kept index 1; the drive counts as the same one
        // only if its identity agrees too.
        QCOMPARE(drives->currentIndex(), 0);
        QVERIFY(h.window->GetSelectedDrive() != chosen);

        // Chosen again, then gone.
        QTest::keyClick(drives, Qt::Key_Down);
        // This compares the device path only, which is the same string for both sticks, so it
        // holds although the stick behind it is now another one.
        QCOMPARE(h.window->GetSelectedDrive(), chosen);
        // remove() takes out a single entry and throws on a directory that is not empty, so this
        // relies on the entry being a link, as it is in a real sysfs. Only the memory card is left
        // to list afterwards.
        std::filesystem::remove(tree.root() / "sys" / "block" / "sdb");
        QTest::mouseClick(h.window->refreshButton(), Qt::LeftButton);
        QCOMPARE(drives->count(), 1);
        QCOMPARE(drives->currentIndex(), 0);
    }

    // The whole log leaves the program: to the clipboard and into a file the user names.
    void logCopyAllAndSave() {
        SysfsTree tree({});
        Harness h(tree.roots());
        h.showAndSettle();
        EventLog* log = h.window->eventLog();
        // 13 characters and 80 times 8 make a line of 653, far wider than the column. It shows
        // that the copy and the tool tip carry the full message, not the part that fits on screen.
        const QString longLine = QString("Bad sectors: ") + QString("123456, ").repeated(80);
        h.window->AddEvent(longLine, quilvorn::gui::EVENT_ERROR);
        const QStringList lines = LogLines(*log);

        log->copyAllAction()->trigger();
        // Each row ends in a newline, which would leave an empty last part; skipping it makes the
        // number of parts equal the number of rows.
        const QStringList copied =
            QApplication::clipboard()->text().split('\n', Qt::SkipEmptyParts);
        QCOMPARE(copied.size(), lines.size());
        for (int i = 0; i < lines.size(); ++i) {
            const QStringList fields = copied[i].split('\t');
            // A copied row is column 0, the kind as a word, and the message, parted by tabs. The
            // kind has no column of its own in the list, so the message is column 1 there but
            // field 2 here.
            QCOMPARE(fields.size(), 3);
            QCOMPARE(fields[0], log->topLevelItem(i)->text(0));
            QCOMPARE(fields[2], lines[i]);
        }
        QCOMPARE(copied.last().split('\t').value(1), QString("Error"));
        QCOMPARE(copied.first().split('\t').value(1), QString("Information"));
        QCOMPARE(log->topLevelItem(log->topLevelItemCount() - 1)->toolTip(1), longLine);

        // Ctrl+C: the selected row in the same words.
        log->setCurrentItem(log->topLevelItem(0));
        QTest::keyClick(log, Qt::Key_C, Qt::ControlModifier);
        QCOMPARE(QApplication::clipboard()->text(), copied.first() + '\n');

        // Save Log...: cancelled writes nothing; a name gets the whole log.
        const QString file = QDir::temp().filePath(
            QStringLiteral("quilvorn-log-%1.txt").arg(QCoreApplication::applicationPid()));
        QFile::remove(file);
        QCOMPARE(log->saveAction()->text(), QString("&Save Log..."));
        // No file name has been scripted yet, which the prompt treats as a cancelled dialog; the
        // request itself is still recorded.
        log->saveAction()->trigger();
        QCOMPARE(h.prompt.saveRequests.size(), std::size_t(1));
        QCOMPARE(h.prompt.saveRequests[0].defaultSuffix, QString("txt"));
        QVERIFY(!QFile::exists(file));
        // Taken before the save, because saving adds its own "Event log saved to" row afterwards.
        // The file holds the log as it was when the command was given, without that row.
        const QString before = log->allText();
        h.prompt.saveFiles.push_back(file);
        log->saveAction()->trigger();
        QFile saved(file);
        QVERIFY(saved.open(QIODevice::ReadOnly));
        QCOMPARE(QString::fromUtf8(saved.readAll()), before);
        QCOMPARE(LogLines(*log).last(), QString("Event log saved to %1.").arg(file));
        QFile::remove(file);

        // A file that cannot be written says so.
        h.prompt.saveFiles.push_back("/nonexistent-folder/log.txt");
        log->saveAction()->trigger();
        QCOMPARE(
            LogLines(*log).last(),
            QString("Unable to write /nonexistent-folder/log.txt: No such file or directory."));
    }

    void tabGuardWhileBusy_data() {
        QTest::addColumn<QString>("how");
        QTest::newRow("click") << QString("click");
        QTest::newRow("arrow key") << QString("arrow key");
        QTest::newRow("ctrl+tab") << QString("ctrl+tab");
    }

    void tabGuardWhileBusy() {
        QFETCH(QString, how);
        SysfsTree tree(kTwoDrives);
        Harness h(tree.roots());
        h.showAndSettle();
        h.recorder.records.clear();
        auto* tabs = h.window->tabControl();
        QTabBar* bar = tabs->tabBar();
        // All three ways lead from tab 0 to tab 1, so the same checks fit each row. The arrow key
        // goes to the tab bar, while Ctrl+Tab is sent to the tab control itself.
        const auto goToSpeed = [&] {
            if (how == "click") {
                QTest::mouseClick(bar, Qt::LeftButton, {}, bar->tabRect(1).center());
            } else if (how == "arrow key") {
                QTest::keyClick(bar, Qt::Key_Right);
            } else {
                QTest::keyClick(tabs, Qt::Key_Tab, Qt::ControlModifier);
            }
            QCoreApplication::processEvents();
        };

        h.window->SetBusy(true);
        goToSpeed();
        QCOMPARE(h.prompt.requests.size(), std::size_t(1));
        const auto& box = h.prompt.requests.front();
        QCOMPARE(box.caption, QString("Operation In Progress"));
        QCOMPARE(box.text, QString("Operation in progress, please wait till finished."));
        QCOMPARE(box.icon, PromptIcon::Warning);
        QCOMPARE(box.buttons, PromptButtons::Ok);
        QCOMPARE(tabs->currentIndex(), 0);
        QVERIFY(h.window->GetPage(0)->isVisible());
        QVERIFY(!h.window->GetPage(1)->isVisible());
        QVERIFY(h.recorder.records.empty());

        // Once the job has ended the same change goes through.
        h.window->SetBusy(false);
        goToSpeed();
        // The prompt keeps its requests for the whole test, so a count that is still 1 means the
        // second attempt raised no box.
        QCOMPARE(h.prompt.requests.size(), std::size_t(1));
        QCOMPARE(tabs->currentIndex(), 1);
        QVERIFY(h.window->GetPage(1)->isVisible());
        // Only the page that comes into view gets a message. The page left behind hears nothing,
        // and the drive is not announced again.
        QCOMPARE(Describe(h.recorder.records), QStringList({"Speed:WM_PAGE_SHOWN"}));
    }

    void pageShownOncePerCompletedChange() {
        SysfsTree tree(kTwoDrives);
        Harness h(tree.roots());
        h.showAndSettle();
        QTabBar* bar = h.window->tabControl()->tabBar();
        static const QStringList names = {"Diagnose", "Speed", "Inspect", "Promise"};

        // The window starts on tab 0 and each target differs from the one before, so every click
        // is a real change. The sequence ends on 2, which the click on the selected tab below
        // depends on.
        for (int target : {1, 2, 0, 2}) {
            h.recorder.records.clear();
            QTest::mouseClick(bar, Qt::LeftButton, {}, bar->tabRect(target).center());
            QCoreApplication::processEvents();
            QCOMPARE(Describe(h.recorder.records), QStringList({names[target] + ":WM_PAGE_SHOWN"}));
            for (int page = 0; page < 3; ++page) {
                QCOMPARE(h.window->GetPage(page)->isVisible(), page == target);
            }
        }

        // The tab that is already selected: nothing changes and nothing is posted.
        h.recorder.records.clear();
        QTest::mouseClick(bar, Qt::LeftButton, {}, bar->tabRect(2).center());
        QCoreApplication::processEvents();
        QVERIFY(h.recorder.records.empty());
        QVERIFY(h.prompt.requests.empty());
    }

    void frameworkBoxes_data() {
        QTest::addColumn<PromptButtons>("buttons");
        QTest::addColumn<std::optional<PromptIcon>>("named");
        QTest::addColumn<PromptIcon>("icon");
        // With no icon named, the buttons decide: Ok and OkCancel give a warning, YesNo gives a
        // question. The last row shows that a named icon wins over that choice.
        QTest::newRow("ok") << PromptButtons::Ok << std::optional<PromptIcon>()
                            << PromptIcon::Warning;
        QTest::newRow("ok cancel")
            << PromptButtons::OkCancel << std::optional<PromptIcon>() << PromptIcon::Warning;
        QTest::newRow("yes no") << PromptButtons::YesNo << std::optional<PromptIcon>()
                                << PromptIcon::Question;
        QTest::newRow("named icon")
            << PromptButtons::Ok << std::optional<PromptIcon>(PromptIcon::Information)
            << PromptIcon::Information;
    }

    void frameworkBoxes() {
        QFETCH(PromptButtons, buttons);
        QFETCH(std::optional<PromptIcon>, named);
        QFETCH(PromptIcon, icon);
        SysfsTree tree({});
        Harness h(tree.roots());
        // Cancel is scripted even for the rows whose box has no Cancel button, which shows that
        // the prompt's answer is handed back unchanged.
        h.prompt.answers.push_back(PromptAnswer::Cancel);

        QCOMPARE(h.window->FrameworkBox("No selected drive!", buttons, named),
                 PromptAnswer::Cancel);
        QCOMPARE(h.prompt.requests.size(), std::size_t(1));
        const auto& box = h.prompt.requests.front();
        // The program's base name, as the framework gives it.
        QCOMPARE(box.caption,
                 QFileInfo(QCoreApplication::applicationFilePath()).completeBaseName());
        QCOMPARE(box.text, QString("No selected drive!"));
        QCOMPARE(box.icon, icon);
        QCOMPARE(box.buttons, buttons);
    }

    // Enlarged, the window gives the pages and the log more room and the Diagnose page's
    // controls follow its edges (window_size_test: below the designed size).
    void pagesAndLogStretchWithTheWindow() {
        SysfsTree tree(kTwoDrives);
        Harness h(tree.roots());
        h.showAndSettle();
        auto* page = static_cast<quilvorn::gui::CCardDiagDialog*>(h.window->GetPage(0));
        const QSize before = h.window->size();
        const int barWidth = page->totalProgressBar()->width();
        const int usageWidth = page->usageBar()->width();
        // The distance from the right edge, not the position, is what must survive the resize: the
        // button moves along with the edge, while the two bars keep their left side and grow.
        const int startGap = page->width() - page->startButton()->geometry().right();
        const int pageHeight = page->height();
        const int logHeight = h.window->eventLog()->height();

        h.window->resize(before + QSize(300, 400));
        // The window system may apply a new size later, so the test waits for it before it
        // measures any control.
        QTRY_COMPARE(h.window->size(), before + QSize(300, 400));
        // The bars take the whole 300 pixels of added width. The added height is shared between
        // the page and the log, so for those two only growth is checked and no exact number.
        QCOMPARE(page->totalProgressBar()->width(), barWidth + 300);
        QCOMPARE(page->usageBar()->width(), usageWidth + 300);
        QCOMPARE(page->width() - page->startButton()->geometry().right(), startGap);
        QVERIFY2(page->height() > pageHeight, qPrintable(QString::number(page->height())));
        QVERIFY(h.window->eventLog()->height() > logHeight);
        // The progress keeps to the bottom of the page.
        const int totalGap = page->height() - page->totalProgressBar()->geometry().bottom();
        // Changes the height alone, by another 200, so the gap measured just before can be
        // compared without any effect from the width.
        h.window->resize(before + QSize(300, 600));
        QTRY_COMPARE(h.window->size(), before + QSize(300, 600));
        QCOMPARE(page->height() - page->totalProgressBar()->geometry().bottom(), totalGap);
    }

    // Help in the Help menu (and F1) shows the shipped help page in a window of the program.
    void helpMenuShowsTheHelpPage() {
        SysfsTree tree({});
        Harness h(tree.roots());
        h.showAndSettle();
        QAction* help = h.window->helpAction();
        QCOMPARE(help->text(), QString("Quilvorn &Help"));
        QCOMPARE(help->shortcut(), QKeySequence(QKeySequence::HelpContents));
        // The help window is made on the first request, so there is none before it.
        QVERIFY(h.window->helpWindow() == nullptr);

        help->trigger();
        quilvorn::gui::HelpWindow* window = h.window->helpWindow();
        QVERIFY(window != nullptr);
        QVERIFY(window->isVisible());
        QCOMPARE(window->windowTitle(), QString("Quilvorn Help"));
        QCOMPARE(window->browser()->source().fileName(), QString("quilvorn-help.html"));
        QCOMPARE(window->browser()->documentTitle(), QString("Quilvorn Help"));
        QVERIFY(window->browser()->toPlainText().contains("Diagnose"));
        QVERIFY(h.prompt.requests.empty());

        // Asked again, the same window comes back.
        window->close();
        help->trigger();
        // The same pointer means that closing only hides the window. If it were deleted on close,
        // this pointer and the calls through it below would be left dangling.
        QCOMPARE(h.window->helpWindow(), window);
        QVERIFY(window->isVisible());

        // A missing page says where it was looked for.
        window->showPage("/nonexistent/quilvorn-help.html");
        QVERIFY(window->browser()->toPlainText().contains("/nonexistent/quilvorn-help.html"));
    }

    void aboutBox() {
        SysfsTree tree({});
        Harness h(tree.roots());
        h.showAndSettle();
        QString title;
        QStringList texts;
        // Must be queued before the entry is triggered, because the trigger does not return while
        // the modal box is open. The timer fires inside the box's own event loop, reads the texts
        // and closes the box, which lets the test go on. If no box is open, the QVERIFY leaves
        // only the lambda, and the empty title fails the comparison further down.
        QTimer::singleShot(0, [&] {
            QWidget* box = QApplication::activeModalWidget();
            QVERIFY(box != nullptr);
            title = box->windowTitle();
            for (const QLabel* label : box->findChildren<QLabel*>()) {
                texts << label->text();
            }
            box->close();
        });
        // Qt cannot extend the window manager's menu: the entry sits in the Help menu, after
        // the help page's.
        const QList<QAction*> help = HelpMenu(*h.window);
        QCOMPARE(help.value(0), h.window->helpAction());
        // For an empty menu this asks for index -1, which value() answers with null, so the check
        // below catches it.
        QAction* entry = help.value(help.size() - 1);
        QVERIFY(entry != nullptr);
        QCOMPARE(entry->text(), QString("About Quilvorn(&A)..."));
        entry->trigger();
        QCOMPARE(title, QString("About Quilvorn"));
        QVERIFY(texts.contains("Quilvorn Version 1.1c"));
        QVERIFY(h.window->isVisible());
    }
};

QTEST_MAIN(MainWindowTest)
#include "main_window_test.moc"
