// The window's drive list follows cards and readers by itself: udev's real events for a loop
// device seen as a USB reader through a fixture tree (udevd started for the test where none
// runs). The chosen drive stays chosen; a job holds the list until it ends.

#include "gui/busy_flag.h"
#include "gui/main_window.h"
#include "gui/pages/page_base.h"
#include "gui/widgets/drive_combo_box.h"
#include "gui/widgets/event_log.h"
#include "gui/widgets/tab_control.h"
#include "gui_test_support.h"
#include "support/simulated_media.h"
#include "support/sysfs_tree.h"
#include "support/udev_daemon.h"

#include <QTest>
#include <filesystem>
#include <memory>

using quilvorn::gui::MainWindow;
using quilvorn::gui::WM_DRIVE_CHANGED;
using quilvorn::testing::FakeBlockDevice;
using quilvorn::testing::LoopDevice;
using quilvorn::testing::PageEventRecorder;
using quilvorn::testing::ScriptedPrompt;
using quilvorn::testing::ServicesTurn;
using quilvorn::testing::SysfsTree;
using quilvorn::testing::UdevDaemon;

namespace {

constexpr std::uint64_t kMediumBytes = 8u << 20;
constexpr int kWaitMs = 10000;

const FakeBlockDevice kFirstReader = {"sdb",     "usb",           true, 62333952,
                                      "Generic", "SD/MMC Reader", {},   {}};

FakeBlockDevice ReaderOn(const std::string& node) {
    return {"sdx", "usb", true, kMediumBytes / 512, "Lexar", "Card Reader", {}, node};
}

int DriveChanges(const PageEventRecorder& recorder) {
    int count = 0;
    for (const auto& record : recorder.records) {
        count += record.second == WM_DRIVE_CHANGED ? 1 : 0;
    }
    return count;
}

} // namespace

class DriveFollowTest : public QObject {
    Q_OBJECT

private slots:
    void cleanup() { quilvorn::gui::g_bBusy = 0; }

    void listFollowsReadersAndCards() {
        std::string why = quilvorn::testing::deviceFixturesUnavailableReason();
        QUILVORN_QSKIP_UNLESS(why.empty(), why);
        auto turn = ServicesTurn::take(&why);
        QVERIFY2(turn, why.c_str());
        SysfsTree tree({kFirstReader});
        auto udev = UdevDaemon::start(tree.root() / "udevd.log", &why);
        QUILVORN_QSKIP_UNLESS(udev, why);
        auto medium = LoopDevice::create(kMediumBytes, &why, "/dev/shm");
        QUILVORN_QSKIP_UNLESS(medium, why);
        const std::string loopName = std::filesystem::path(medium->devicePath()).filename();

        ScriptedPrompt prompt;
        MainWindow window(tree.roots(), &prompt);
        PageEventRecorder recorder;
        for (int i = 0; i < quilvorn::gui::TabControl::kPageCount; ++i) {
            recorder.watch(window.GetPage(i), i);
        }
        auto* drives = window.driveComboBox();
        QCOMPARE(drives->count(), 1);
        QCOMPARE(window.GetSelectedDrive(), QString::fromStdString(tree.roots().dev / "sdb"));
        QCoreApplication::processEvents();
        recorder.records.clear();

        // A reader arrives with its card: listed, the chosen drive stays, the pages hear nothing.
        tree.add(ReaderOn(medium->devicePath()));
        QVERIFY(udev->trigger(loopName));
        QTRY_COMPARE_WITH_TIMEOUT(drives->count(), 2, kWaitMs);
        QCOMPARE(window.GetSelectedDrive(), QString::fromStdString(tree.roots().dev / "sdb"));
        QVERIFY(window.eventLog()->allText().contains("Drive arrived: "));
        QCoreApplication::processEvents();
        QCOMPARE(DriveChanges(recorder), 0);

        // The user chooses the new reader; its card goes: the reader stays chosen with size 0,
        // and the pages hear of it.
        drives->setCurrentIndex(1);
        QCOMPARE(window.GetSelectedDrive(), QString::fromStdString(tree.roots().dev / "sdx"));
        QCoreApplication::processEvents();
        recorder.records.clear();
        tree.setAttribute("sdx", "size", "0");
        QVERIFY(udev->trigger(loopName));
        QTRY_COMPARE_WITH_TIMEOUT(drives->selectedEntry().value().sizeBytes, std::uint64_t{0},
                                  kWaitMs);
        QCOMPARE(window.GetSelectedDrive(), QString::fromStdString(tree.roots().dev / "sdx"));
        QVERIFY(window.eventLog()->allText().contains("Card removed from "));
        QTRY_COMPARE_WITH_TIMEOUT(DriveChanges(recorder), quilvorn::gui::TabControl::kPageCount,
                                  kWaitMs);

        // A card goes in while a job runs: logged at once, the list waits for the job's end.
        window.SetBusy(true);
        tree.setAttribute("sdx", "size", std::to_string(kMediumBytes / 512));
        QVERIFY(udev->trigger(loopName));
        QTRY_VERIFY_WITH_TIMEOUT(window.eventLog()->allText().contains("Card inserted into "),
                                 kWaitMs);
        QCOMPARE(drives->selectedEntry().value().sizeBytes, std::uint64_t{0});
        window.SetBusy(false);
        QTRY_COMPARE_WITH_TIMEOUT(drives->selectedEntry().value().sizeBytes, kMediumBytes, kWaitMs);
        QCOMPARE(window.GetSelectedDrive(), QString::fromStdString(tree.roots().dev / "sdx"));

        // The chosen reader is pulled out: the first drive is chosen and the pages hear of it.
        QCoreApplication::processEvents();
        recorder.records.clear();
        tree.remove("sdx");
        medium.reset();
        QTRY_COMPARE_WITH_TIMEOUT(drives->count(), 1, kWaitMs);
        QCOMPARE(window.GetSelectedDrive(), QString::fromStdString(tree.roots().dev / "sdb"));
        QVERIFY(window.eventLog()->allText().contains("Drive removed: "));
        QTRY_COMPARE_WITH_TIMEOUT(DriveChanges(recorder), quilvorn::gui::TabControl::kPageCount,
                                  kWaitMs);

        // Refresh still works beside the watch.
        window.Refresh();
        QCOMPARE(drives->count(), 1);
        QVERIFY(window.eventLog()->allText().contains("Drives refreshed."));
        window.SetBusy(false);
    }
};

QTEST_MAIN(DriveFollowTest)
#include "drive_follow_test.moc"
