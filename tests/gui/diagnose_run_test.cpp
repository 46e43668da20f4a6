// Runs of the Diagnose page on a simulated card with bad sectors, through the real page and
// main window: the log and the boxes of a full test, distinct bad sectors, the quick test's four
// passes, a read-only run, Pause and Stop (the stop question holding the run, a run that ends
// while it is open), a card that stops answering (and a pause or an open stop question that is
// no silence of the card), the error limit, the stop at the first error, the wait for the size
// probe, a device that cannot be opened, and a medium with a mounted file system.

#include "cli/card_freeze.h"
#include "diagnose_test_support.h"
#include "engines/diag/diag_job.h"
#include "engines/diag/diag_texts.h"
#include "engines/stall_watch.h"
#include "gui/app_profile.h"
#include "gui/resources/pictures.h"
#include "gui/widgets/drive_combo_box.h"
#include "gui/widgets/picture_button.h"
#include "gui/widgets/progress_popup.h"
#include "gui/widgets/range_spin_edit.h"
#include "storage/unique_fd.h"

#include <QLabel>
#include <QProgressBar>
#include <QRegularExpression>
#include <algorithm>
#include <fcntl.h>
#include <unistd.h>

using quilvorn::engines::TestOptions;
using quilvorn::gui::EVENT_ERROR;
using quilvorn::gui::EVENT_INFO;
using quilvorn::gui::PromptAnswer;
using quilvorn::gui::PromptButtons;
using quilvorn::testing::CardFreeze;
using quilvorn::testing::deviceFixturesUnavailableReason;
using quilvorn::testing::DiagnoseHarness;
using quilvorn::testing::FakeBlockDevice;
using quilvorn::testing::LoopDevice;
using quilvorn::testing::MountedExt4;
using quilvorn::testing::ReaderWith;
using quilvorn::testing::SimCardConfig;
using quilvorn::testing::SimulatedCard;
using quilvorn::testing::SysfsTree;
namespace text = quilvorn::engines::diag_text;

namespace {

constexpr std::uint64_t kSector = 512;
constexpr std::uint64_t kMediumBytes = 8u << 20; // one 255 x 63 cylinder and a bit
constexpr std::uint64_t kSectorsPerBlock = 63;   // the loop device's default geometry

const QString kSizeLine = "Addressable size is:8388608 bytes,8.0MB.";

// The page's limit of a card's silence in these tests (30 s in the program), and a card on which
// each of the run's transfers (4 MiB) takes a fraction of it, so that only a freeze is silence.
constexpr std::chrono::milliseconds kSilenceLimit{1000};
constexpr std::uint64_t kAnsweringCardBytes = 32u << 20;

SimCardConfig AnsweringCard() {
    SimCardConfig config;
    config.advertisedBytes = kAnsweringCardBytes;
    config.bandwidthBytesPerSecond = 16u << 20; // 4 s for the whole test
    return config;
}

QString SilenceLine() {
    return QString::fromStdString(quilvorn::engines::CardNotAnsweringLine());
}

#define MAKE_CARD(card, config)                                                                    \
    std::string why_##card;                                                                        \
    auto card = SimulatedCard::create(config, &why_##card);                                        \
    QUILVORN_QSKIP_UNLESS(card, why_##card)

// The error line of a failed transfer: the reason names the step that failed.
QString ErrorLine(std::uint64_t sector, const QString& step, const QString& reason) {
    return QString("Error sector: %1 (%2 failed: %3)").arg(sector).arg(step, reason);
}

// The erase question as it names the fixture's reader of kMediumBytes.
QString EraseQuestion(const DiagnoseHarness& h, const QString& size = "8.0 MB") {
    return QString(text::kEraseQuestion) + "\n\nDrive: Generic SD/MMC Reader, " + size + ", " +
           h.window->GetSelectedDrive();
}

// The stop question of the page, when request is it.
bool IsStopQuestion(const quilvorn::gui::PromptRequest& request) {
    return request.text == text::kStopQuestion;
}

// "verify failed: expected 0xEE, read 0xRR at byte N of the unit": the byte read is the
// expected one altered by the card's corruption mask.
bool IsVerifyLine(const QString& line, std::uint64_t sector, int byte, int expected = -1) {
    static const QRegularExpression pattern(
        R"(^Error sector: (\d+) \(verify failed: expected 0x([0-9A-F]{2}), read 0x([0-9A-F]{2}) at byte (\d+) of the unit\)$)");
    const auto match = pattern.match(line);
    if (!match.hasMatch()) {
        return false;
    }
    const int wrote = match.captured(2).toInt(nullptr, 16);
    const int read = match.captured(3).toInt(nullptr, 16);
    const int mask = static_cast<int>(quilvorn::testing::kCorruptionMask);
    return match.captured(1).toULongLong() == sector && match.captured(4).toInt() == byte &&
           read == (wrote ^ mask) && (expected < 0 || wrote == expected);
}

TestOptions SectorModeGoingOnAfterErrors() {
    TestOptions options;
    options.QuickTest = 0;
    options.StopAtError = 0;
    return options;
}

} // namespace

class DiagnoseRunTest : public QObject {
    Q_OBJECT

private slots:
    void init() {
        const std::string why = deviceFixturesUnavailableReason();
        QUILVORN_QSKIP_UNLESS(why.empty(), why);
        std::filesystem::remove(quilvorn::testing::OptionsFile());
    }
    void cleanup() { quilvorn::gui::g_bBusy = 0; }

    void fullTestLogsEveryBadSector() {
        SimCardConfig config;
        config.advertisedBytes = kMediumBytes;
        config.readErrors = {{1000 * kSector, 1003 * kSector}};
        config.corrupt = {{5000 * kSector + 9, 5000 * kSector + 10}};
        MAKE_CARD(card, config);
        quilvorn::testing::WriteOptions(SectorModeGoingOnAfterErrors());
        SysfsTree tree({ReaderWith(card->devicePath(), kMediumBytes)});
        DiagnoseHarness h(tree.roots());
        const int firstRow = h.log().size();

        h.page->startButton()->click();
        QVERIFY(h.waitStarted());
        QVERIFY(h.page->isRunning());
        QCOMPARE(quilvorn::gui::g_bBusy, 1);
        for (QWidget* idleOnly : {static_cast<QWidget*>(h.page->startButton()),
                                  static_cast<QWidget*>(h.page->quickTestButton()),
                                  static_cast<QWidget*>(h.page->optionsButton()),
                                  static_cast<QWidget*>(h.page->exitButton())}) {
            QVERIFY(!idleOnly->isEnabled());
        }
        QVERIFY(h.page->pauseButton()->isEnabled());
        QVERIFY(h.page->stopButton()->isEnabled());
        QVERIFY(h.waitIdle());

        const QStringList lines = h.log().mid(firstRow);
        QCOMPARE(lines.size(), 8);
        QCOMPARE(lines.mid(0, 6), QStringList({text::kProbing, kSizeLine, text::kTestStarted,
                                               ErrorLine(1000, "read", "Input/output error"),
                                               ErrorLine(1001, "read", "Input/output error"),
                                               ErrorLine(1002, "read", "Input/output error")}));
        QVERIFY2(IsVerifyLine(lines.value(6), 5000, 9), qPrintable(lines.value(6)));
        QCOMPARE(lines.value(7), QString(text::kTestFinished));
        const QList<int> kinds = {EVENT_INFO,  EVENT_INFO,  EVENT_INFO,  EVENT_ERROR,
                                  EVENT_ERROR, EVENT_ERROR, EVENT_ERROR, EVENT_INFO};
        for (int i = 0; i < kinds.size(); ++i) {
            QCOMPARE(h.kindOf(firstRow + i), kinds[i]);
        }

        // The erase question, then no box per error (the run goes on after errors) and, as
        // errors were found, the count instead of the "no errors" box.
        QCOMPARE(h.boxTexts(),
                 QStringList({EraseQuestion(h),
                              "Test completed with 4 bad sectors found, see the event log."}));
        QCOMPARE(h.prompt.requests.front().buttons, PromptButtons::OkCancel);
        QCOMPARE(h.prompt.requests.front().defaultAnswer, std::optional(PromptAnswer::Cancel));
        QCOMPARE(h.page->totalProgressText()->text(), QString("Total Progress: 100%"));
        QCOMPARE(h.page->currentProgressText()->text(), QString("Current Progress: 100%"));
        QCOMPARE(quilvorn::gui::g_bBusy, 0);
        QVERIFY(h.page->startButton()->isEnabled());
        QVERIFY(!h.page->pauseButton()->isEnabled());
    }

    // Q-Test ignores the cycle count (even an invalid one) and the pattern: it writes 0xFF,
    // verifies it, writes 0x00 and verifies that, so one corrupt byte is found twice, in one
    // bad block.
    void quickTestRunsFourPasses() {
        SimCardConfig config;
        config.advertisedBytes = kMediumBytes;
        config.corrupt = {{5000 * kSector + 9, 5000 * kSector + 10}};
        MAKE_CARD(card, config);
        TestOptions options; // quick (block) mode
        options.StopAtError = 0;
        quilvorn::testing::WriteOptions(options);
        SysfsTree tree({ReaderWith(card->devicePath(), kMediumBytes)});
        DiagnoseHarness h(tree.roots());
        h.page->cycleEdit()->setText("0");
        const int firstRow = h.log().size();

        h.page->quickTestButton()->click();
        QVERIFY(h.waitStarted());
        QVERIFY(h.page->isRunning());
        QCOMPARE(h.page->job().passCount, 4u);
        QCOMPARE(h.page->job().cycles, 1u);
        QVERIFY(h.waitIdle());

        const std::uint64_t block = 5000 / kSectorsPerBlock;
        const std::uint64_t first = block * kSectorsPerBlock;
        const int byte = static_cast<int>((5000 - first) * kSector + 9);
        const QStringList lines = h.log().mid(firstRow);
        QCOMPARE(lines.size(), 6);
        QCOMPARE(lines.mid(0, 3), QStringList({text::kProbing, kSizeLine, text::kTestStarted}));
        QVERIFY2(IsVerifyLine(lines.value(3), first, byte, 0xFF), qPrintable(lines.value(3)));
        QVERIFY2(IsVerifyLine(lines.value(4), first, byte, 0x00), qPrintable(lines.value(4)));
        QCOMPARE(lines.value(5), QString(text::kTestFinished));
        QCOMPARE(h.boxTexts(),
                 QStringList({EraseQuestion(h),
                              "Test completed with 1 bad block found, see the event log."}));
        QCOMPARE(h.page->badUnitCount(), 1u);

        // The last pass left zeros everywhere but in the corrupt byte.
        quilvorn::storage::UniqueFd fd(::open(card->cardFile().c_str(), O_RDONLY));
        QVERIFY(fd);
        std::vector<char> head(64 * 1024, 1);
        QCOMPARE(::pread(fd.get(), head.data(), head.size(), 0), ssize_t(head.size()));
        QVERIFY(std::all_of(head.begin(), head.end(), [](char c) { return c == 0; }));
    }

    // A sector that fails on write and again on read is one bad sector; each line names the
    // step that failed.
    void sectorFailingInTwoPassesCountsOnce() {
        SimCardConfig config;
        config.advertisedBytes = kMediumBytes;
        config.writeErrors = {{3000 * kSector, 3001 * kSector}};
        config.readErrors = {{3000 * kSector, 3001 * kSector}, {4000 * kSector, 4001 * kSector}};
        MAKE_CARD(card, config);
        quilvorn::testing::WriteOptions(SectorModeGoingOnAfterErrors());
        SysfsTree tree({ReaderWith(card->devicePath(), kMediumBytes)});
        DiagnoseHarness h(tree.roots());

        h.page->startButton()->click();
        QVERIFY(h.waitIdle());

        QCOMPARE(h.log().filter(QRegularExpression("^Error sector: ")),
                 QStringList({ErrorLine(3000, "write", "Input/output error"),
                              ErrorLine(3000, "read", "Input/output error"),
                              ErrorLine(4000, "read", "Input/output error")}));
        QCOMPARE(h.page->badUnitCount(), 2u);
        QCOMPARE(h.boxTexts().value(1),
                 QString("Test completed with 2 bad sectors found, see the event log."));
    }

    // A run that only reads erases nothing, so nothing is asked.
    void readOnlyRunAsksNothing() {
        std::string why;
        auto loop = LoopDevice::create(kMediumBytes, &why);
        QUILVORN_QSKIP_UNLESS(loop, why);
        TestOptions options;
        options.ReadOnly = 1;
        quilvorn::testing::WriteOptions(options);
        SysfsTree tree({ReaderWith(loop->devicePath(), kMediumBytes)});
        DiagnoseHarness h(tree.roots());

        h.page->startButton()->click();
        QVERIFY(h.waitStarted());
        QCOMPARE(h.page->job().passCount, 1u);
        QCOMPARE(h.page->job().passes[0].kind, quilvorn::engines::PASS_READ);
        QVERIFY(h.waitIdle());

        QCOMPARE(h.boxTexts(), QStringList({text::kFinishedNoErrorsBox}));
        QCOMPARE(h.log().back(), QString(text::kTestFinished));
    }

    // Pause and Resume show in the Action and in the log. Stop while paused ends the run after
    // its next good unit; the figures stay where it stopped, with the Action saying so, until
    // another drive is chosen.
    void pauseResumeAndStop() {
        SimCardConfig config;
        config.advertisedBytes = kMediumBytes;
        config.bandwidthBytesPerSecond = 1u << 20; // several seconds per pass
        MAKE_CARD(card, config);
        const FakeBlockDevice otherReader{"sdc",     "usb",           true, 0,
                                          "Generic", "SD/MMC Reader", {},   {}};
        SysfsTree tree({ReaderWith(card->devicePath(), kMediumBytes), otherReader});
        DiagnoseHarness h(tree.roots());

        h.page->startButton()->click();
        QVERIFY(h.waitStarted());
        QVERIFY(h.page->isRunning());
        QTRY_VERIFY_WITH_TIMEOUT(h.page->actionText()->text().startsWith("Action: Writing@"),
                                 30000);

        h.page->pauseButton()->click();
        QCOMPARE(h.page->pauseButton()->text(), QString("Resume"));
        QCOMPARE(h.page->pauseButton()->pictureId(), quilvorn::gui::kPictureResume);
        QVERIFY(h.page->actionText()->text().startsWith("Action: Paused@"));
        QCOMPARE(h.log().back(), QString("Test paused."));
        QVERIFY(h.page->isRunning());

        // The drive information of a medium under test comes without reading the medium:
        // such reads would wait behind the run's transfers and freeze the window.
        QTest::qWait(300); // the transfer under way when Pause was pressed ends
        const auto before = card->requests();
        QVERIFY(before);
        h.page->RefreshDriveInfo();
        h.settle();
        QCOMPARE(card->requests()->reads, before->reads);
        QVERIFY(h.page->isRunning());

        h.page->pauseButton()->click();
        QCOMPARE(h.page->pauseButton()->text(), QString("Pause"));
        QCOMPARE(h.log().back(), QString("Test resumed."));
        QTRY_VERIFY_WITH_TIMEOUT(h.page->actionText()->text().startsWith("Action: Writing@"), 5000);
        h.page->pauseButton()->click();

        h.page->stopButton()->click(); // "Yes" by script
        QCOMPARE(h.page->pauseButton()->text(), QString("Pause"));
        QCOMPARE(h.page->pauseButton()->pictureId(), quilvorn::gui::kPicturePause);
        QVERIFY(h.waitIdle());

        const QStringList lines = h.logFrom(text::kTestStarted);
        QCOMPARE(lines, QStringList({text::kTestStarted, "Test paused.", "Test resumed.",
                                     "Test paused.", text::kTestAborted}));
        QCOMPARE(h.kindOf(h.log().size() - 1), int(EVENT_INFO));
        QCOMPARE(h.boxTexts(),
                 QStringList({EraseQuestion(h), text::kStopQuestion, text::kAbortedNoErrorsBox}));
        QCOMPARE(h.prompt.requests.at(1).caption, QString("Stop operation"));
        QCOMPARE(h.prompt.requests.at(1).buttons, PromptButtons::YesNo);
        QCOMPARE(quilvorn::engines::g_bStopTest.load(), 0);
        QCOMPARE(quilvorn::gui::g_bBusy, 0);
        // Stopped within the write pass: the figures show where.
        const int total = h.page->totalProgressBar()->value();
        QVERIFY2(total < 50, qPrintable(QString::number(total)));
        QCOMPARE(h.page->totalProgressText()->text(), QString("Total Progress: %1%").arg(total));
        QVERIFY(h.page->actionText()->text().startsWith("Action: Stopped@"));

        // Another drive: the figures of this one go.
        QTest::keyClick(h.window->driveComboBox(), Qt::Key_Down);
        QCoreApplication::processEvents();
        QCOMPARE(h.page->totalProgressBar()->value(), 0);
        QCOMPARE(h.page->currentProgressBar()->value(), 0);
        QCOMPARE(h.page->totalProgressText()->text(), QString("Total Progress:"));
        QCOMPARE(h.page->currentProgressText()->text(), QString("Current Progress:"));
        QCOMPARE(h.page->actionText()->text(), QString("Action:"));
    }

    // The stop question holds the run while it is open: nothing is written behind it. No lets
    // the run go on (it was not paused by the user); Yes then stops it.
    void stopQuestionHoldsTheRun() {
        SimCardConfig config;
        config.advertisedBytes = kMediumBytes;
        config.bandwidthBytesPerSecond = 1u << 20;
        MAKE_CARD(card, config);
        SysfsTree tree({ReaderWith(card->devicePath(), kMediumBytes)});
        DiagnoseHarness h(tree.roots());

        h.page->startButton()->click();
        QVERIFY(h.waitStarted());
        QTRY_VERIFY_WITH_TIMEOUT(h.page->actionText()->text().startsWith("Action: Writing@"),
                                 30000);

        std::optional<quilvorn::testing::SimCardRequests> atOpen;
        std::optional<quilvorn::testing::SimCardRequests> atClose;
        bool held = false;
        QString actionWhileOpen;
        h.prompt.answerFirst =
            [&](const quilvorn::gui::PromptRequest& request) -> std::optional<PromptAnswer> {
            if (!IsStopQuestion(request)) {
                return std::nullopt;
            }
            QTest::qWait(300); // the transfer under way when the question came ends
            atOpen = card->requests();
            QTest::qWait(700);
            atClose = card->requests();
            held = h.page->isRunning() && h.page->isHeld();
            actionWhileOpen = h.page->actionText()->text();
            return PromptAnswer::No;
        };
        h.page->stopButton()->click();

        QVERIFY(atOpen && atClose);
        QCOMPARE(atClose->writes, atOpen->writes);
        QVERIFY(held);
        QVERIFY2(actionWhileOpen.startsWith("Action: Paused@"), qPrintable(actionWhileOpen));
        // No: the run goes on.
        QVERIFY(h.page->isRunning());
        QVERIFY(!h.page->isHeld());
        QCOMPARE(h.page->pauseButton()->text(), QString("Pause"));
        QTRY_VERIFY_WITH_TIMEOUT(card->requests()->writes > atClose->writes, 5000);
        QVERIFY(!h.log().contains("Test paused."));

        h.prompt.answerFirst = nullptr; // Yes by script
        h.page->stopButton()->click();
        QVERIFY(h.waitIdle());
        QCOMPARE(h.log().back(), QString(text::kTestAborted));
    }

    // A card that stops answering mid-run: the log says so while the card still holds the
    // worker, and once it lets go the run ends as one whose card went silent, with the figures
    // where it stopped. No user stopped it and no clean result is shown.
    void cardThatStopsAnsweringEndsTheRun() {
        MAKE_CARD(card, AnsweringCard());
        CardFreeze freeze(card->serverPid());
        SysfsTree tree({ReaderWith(card->devicePath(), kAnsweringCardBytes)});
        DiagnoseHarness h(tree.roots());
        h.page->setCardSilenceLimit(kSilenceLimit);

        h.page->startButton()->click();
        QVERIFY(h.waitStarted());
        QTRY_VERIFY_WITH_TIMEOUT(h.page->actionText()->text().startsWith("Action: Writing@"),
                                 30000);
        freeze.freezeFor(std::chrono::seconds(4));
        QTRY_VERIFY_WITH_TIMEOUT(h.log().contains(SilenceLine()), 3000);
        QVERIFY(h.page->isRunning()); // the card has not let go yet
        QVERIFY(h.waitIdle());

        const QString end =
            QString::fromStdString(quilvorn::engines::FormatCardSilentEnd(0, false));
        QCOMPARE(h.logFrom(text::kTestStarted),
                 QStringList({text::kTestStarted, SilenceLine(), end}));
        QCOMPARE(h.kindOf(h.log().size() - 2), int(EVENT_ERROR));
        QCOMPARE(h.kindOf(h.log().size() - 1), int(EVENT_ERROR));
        QCOMPARE(h.boxTexts(), QStringList({EraseQuestion(h, "32.0 MB"), end}));
        QCOMPARE(h.prompt.requests.back().icon, quilvorn::gui::PromptIcon::Warning);
        QVERIFY(h.page->actionText()->text().startsWith("Action: Stopped@"));
        QVERIFY(h.page->totalProgressBar()->value() < 50); // within the write pass
        QCOMPARE(quilvorn::engines::g_bStopTest.load(), 0);
        QCOMPARE(quilvorn::gui::g_bBusy, 0);
        QVERIFY(h.page->startButton()->isEnabled());
    }

    // Stop on a card that does not answer: the run cannot end before the card lets go, and the
    // page says meanwhile that the stop is under way; the button comes back with the run's end.
    void stopOnAFrozenCardSaysStopping() {
        MAKE_CARD(card, AnsweringCard());
        CardFreeze freeze(card->serverPid());
        SysfsTree tree({ReaderWith(card->devicePath(), kAnsweringCardBytes)});
        DiagnoseHarness h(tree.roots());
        h.page->setCardSilenceLimit(std::chrono::seconds(30));

        h.page->startButton()->click();
        QVERIFY(h.waitStarted());
        QTRY_VERIFY_WITH_TIMEOUT(h.page->actionText()->text().startsWith("Action: Writing@"),
                                 30000);
        freeze.freezeFor(std::chrono::seconds(3));
        QTest::mouseClick(h.page->stopButton(), Qt::LeftButton); // "Yes" by script
        QCOMPARE(h.page->stopButton()->text(), QString("Stopping..."));
        QVERIFY(!h.page->stopButton()->isEnabled());
        QVERIFY(!h.page->pauseButton()->isEnabled());
        QTest::qWait(1000);
        QVERIFY(h.page->isRunning()); // the card still holds the worker
        QCOMPARE(h.page->stopButton()->text(), QString("Stopping..."));

        QVERIFY(h.waitIdle());
        QCOMPARE(h.log().back(), QString(text::kTestAborted));
        QCOMPARE(h.page->stopButton()->text(), QString("Stop"));
        QVERIFY(!h.page->stopButton()->isEnabled());
        QVERIFY(h.page->startButton()->isEnabled());
    }

    // A run paused by its user, or held while the stop question is open, asks nothing of the
    // card: held far beyond the limit, it is not taken for a card that stopped answering.
    void heldRunIsNoSilence() {
        MAKE_CARD(card, AnsweringCard());
        SysfsTree tree({ReaderWith(card->devicePath(), kAnsweringCardBytes)});
        DiagnoseHarness h(tree.roots());
        h.page->setCardSilenceLimit(kSilenceLimit);

        h.page->startButton()->click();
        QVERIFY(h.waitStarted());
        QTRY_VERIFY_WITH_TIMEOUT(h.page->actionText()->text().startsWith("Action: Writing@"),
                                 30000);
        h.page->pauseButton()->click();
        QTest::qWait(3 * int(kSilenceLimit.count()));
        h.page->pauseButton()->click();

        h.prompt.answerFirst =
            [&](const quilvorn::gui::PromptRequest& request) -> std::optional<PromptAnswer> {
            if (!IsStopQuestion(request)) {
                return std::nullopt;
            }
            QTest::qWait(3 * int(kSilenceLimit.count()));
            return PromptAnswer::No;
        };
        h.page->stopButton()->click();
        QVERIFY(h.waitIdle());

        QCOMPARE(h.logFrom(text::kTestStarted),
                 QStringList(
                     {text::kTestStarted, "Test paused.", "Test resumed.", text::kTestFinished}));
        QCOMPARE(h.boxTexts(), QStringList({EraseQuestion(h, "32.0 MB"), text::kStopQuestion,
                                            text::kFinishedNoErrorsBox}));
    }

    // A run that ends while the stop question is open closes the question; its end box comes
    // after it.
    void runEndingWhileTheStopQuestionIsOpenClosesIt() {
        std::string why;
        auto loop = LoopDevice::create(kMediumBytes, &why);
        QUILVORN_QSKIP_UNLESS(loop, why);
        SysfsTree tree({ReaderWith(loop->devicePath(), kMediumBytes)});
        DiagnoseHarness h(tree.roots());
        quilvorn::engines::DiagTiming timing = quilvorn::testing::QuickTiming();
        timing.cyclePauseMs = 3000; // the pause after the passes, in which the run still ends
        h.page->setTiming(timing);

        h.page->startButton()->click();
        QVERIFY(h.waitStarted());
        QTRY_VERIFY_WITH_TIMEOUT(h.page->currentProgressText()->text() ==
                                         "Current Progress: 100%" &&
                                     h.page->actionText()->text() == "Action: Idling",
                                 30000);

        bool closedByTheRun = false;
        h.prompt.answerFirst =
            [&](const quilvorn::gui::PromptRequest& request) -> std::optional<PromptAnswer> {
            if (!IsStopQuestion(request)) {
                return std::nullopt;
            }
            closedByTheRun = quilvorn::testing::WaitUntilClosed(request, 20000);
            return PromptAnswer::No; // as a box closed without a choice answers
        };
        h.page->stopButton()->click();

        QVERIFY(closedByTheRun);
        QVERIFY(h.waitIdle());
        QCOMPARE(h.boxTexts(),
                 QStringList({EraseQuestion(h), text::kStopQuestion, text::kFinishedNoErrorsBox}));
        QCOMPARE(h.log().back(), QString(text::kTestFinished));
        QCOMPARE(quilvorn::gui::g_bBusy, 0);
    }

    // A card pulled out during a run: the run ends there and says so; what was not tested is
    // not counted as bad sectors, and no clean result is shown.
    void cardRemovedDuringTheRun() {
        SimCardConfig config;
        config.advertisedBytes = kMediumBytes;
        config.bandwidthBytesPerSecond = 2u << 20; // a few seconds for the whole test
        config.readErrors = {{100 * kSector, 101 * kSector}};
        MAKE_CARD(card, config);
        quilvorn::testing::WriteOptions(SectorModeGoingOnAfterErrors());
        SysfsTree tree({ReaderWith(card->devicePath(), kMediumBytes)});
        DiagnoseHarness h(tree.roots());

        h.page->startButton()->click();
        QVERIFY(h.waitStarted());
        QTRY_VERIFY_WITH_TIMEOUT(h.page->actionText()->text().startsWith("Action: Reading@"),
                                 30000);
        QTRY_VERIFY_WITH_TIMEOUT(h.log().size() > 0 && h.log().back().startsWith("Error sector"),
                                 30000);
        // Pulled while the run is held, so that the reader has told its new size before the
        // next transfer (the fixture changes the card's size first and the disk's after it).
        h.page->pauseButton()->click();
        QTest::qWait(300); // the transfer under way ends
        QCOMPARE(card->resize(0), std::string());
        h.page->pauseButton()->click();
        QVERIFY(h.waitIdle());

        QCOMPARE(h.logFrom(text::kTestStarted),
                 QStringList({text::kTestStarted, ErrorLine(100, "read", "Input/output error"),
                              "Test paused.", "Test resumed.", text::kMediumRemoved}));
        QCOMPARE(h.kindOf(h.log().size() - 1), int(EVENT_ERROR));
        QCOMPARE(h.boxTexts(),
                 QStringList({EraseQuestion(h),
                              "The card was removed. The test ended before it was complete, "
                              "with 1 bad sector found, see the event log."}));
        QCOMPARE(h.prompt.logRowsAtBox.back(), h.log().size());
        QVERIFY(h.page->actionText()->text().startsWith("Action: Stopped@"));
        QVERIFY(h.page->totalProgressBar()->value() < 100);
        QCOMPARE(quilvorn::gui::g_bBusy, 0);
        QVERIFY(h.page->startButton()->isEnabled());
        h.settle();
        QCOMPARE(h.page->driveText()->text(), QString("Empty drive, no disk/card inserted"));
    }

    // Going on after errors with the default limit of 50: the 51st error ends the run.
    void fiftyFirstErrorEndsRun() {
        SimCardConfig config;
        config.advertisedBytes = kMediumBytes;
        config.readErrors = {{2000 * kSector, 2100 * kSector}};
        MAKE_CARD(card, config);
        quilvorn::testing::WriteOptions(SectorModeGoingOnAfterErrors());
        SysfsTree tree({ReaderWith(card->devicePath(), kMediumBytes)});
        DiagnoseHarness h(tree.roots());

        h.page->startButton()->click();
        QVERIFY(h.waitIdle());

        const QStringList errors = h.log().filter(QRegularExpression("^Error sector: "));
        QCOMPARE(errors.size(), 51);
        QCOMPARE(errors.front(), ErrorLine(2000, "read", "Input/output error"));
        QCOMPARE(errors.back(), ErrorLine(2050, "read", "Input/output error"));
        QVERIFY(!h.log().contains(text::kTestFinished));
        // A closing line like the other ends, then the box.
        QCOMPARE(h.log().back(),
                 QString("Test stopped after 51 errors, more than the limit of 50."));
        QCOMPARE(h.boxTexts(),
                 QStringList({EraseQuestion(h),
                              "Test stopped after 51 errors, more than the limit of 50, with 51 "
                              "bad sectors found, see the event log."}));
        QCOMPARE(h.prompt.logRowsAtBox.back(), h.log().size());
        QCOMPARE(quilvorn::gui::g_bBusy, 0);
        QVERIFY(h.page->startButton()->isEnabled());
    }

    // The default "Stop when error occurs": the error ends the run and is shown in a box; no
    // completion box follows. The error line is logged when it happens, with a closing line
    // that says how to go on after errors, and only then comes the box.
    void firstErrorStopsRun() {
        SimCardConfig config;
        config.advertisedBytes = kMediumBytes;
        config.readErrors = {{1000 * kSector, 1003 * kSector}};
        MAKE_CARD(card, config);
        TestOptions options;
        options.QuickTest = 0;
        quilvorn::testing::WriteOptions(options);
        SysfsTree tree({ReaderWith(card->devicePath(), kMediumBytes)});
        DiagnoseHarness h(tree.roots());

        h.page->startButton()->click();
        QVERIFY(h.waitIdle());

        const QString error = ErrorLine(1000, "read", "Input/output error");
        QCOMPARE(h.logFrom(text::kTestStarted),
                 QStringList({text::kTestStarted, error,
                              "Test stopped at the first error. To go on after errors, clear "
                              "\"Stop when error occurs\" in Options..."}));
        QCOMPARE(h.boxTexts(), QStringList({EraseQuestion(h), error + "\n"}));
        QCOMPARE(h.prompt.requests.back().caption, quilvorn::gui::ProgramBaseName());
        QCOMPARE(h.prompt.logRowsAtBox.back(), h.log().size());
        QVERIFY(h.page->actionText()->text().startsWith("Action: Stopped@"));
        QCOMPARE(quilvorn::gui::g_bBusy, 0);
    }

    // Start returns while the page waits for the size probe: "Accessing media" moves by 2 per
    // wait and the controls are held meanwhile. A probe that has not ended after the last wait
    // is given up; the log says so and the run covers every sector the card advertises.
    void probeIsWaitedForOnTheWindowsTimer() {
        // One sector beyond the whole cylinder: the probe reads that sector only, once its
        // delay is over, long after the last wait.
        const std::uint64_t cylinder = 255 * kSectorsPerBlock * kSector;
        std::string why;
        auto loop = LoopDevice::create(cylinder + kSector, &why);
        QUILVORN_QSKIP_UNLESS(loop, why);
        SysfsTree tree({ReaderWith(loop->devicePath(), cylinder + kSector)});
        DiagnoseHarness h(tree.roots());
        quilvorn::engines::DiagTiming timing = quilvorn::testing::QuickTiming();
        timing.probe.stepDelayMs = 1500;
        timing.probeWaits = 3;
        h.page->setTiming(timing);

        QList<int> positions;
        QStringList titles;
        bool heldWhileWaiting = true;
        QTimer watch;
        watch.setInterval(5);
        connect(&watch, &QTimer::timeout, [&] {
            for (QWidget* widget : QApplication::topLevelWidgets()) {
                auto* popup = qobject_cast<quilvorn::gui::CProgressPopup*>(widget);
                if (popup == nullptr || !popup->isVisible()) {
                    continue;
                }
                const int position = popup->findChild<QProgressBar*>()->value();
                if (positions.isEmpty() || positions.back() != position) {
                    positions << position;
                    titles << popup->windowTitle();
                }
                heldWhileWaiting = heldWhileWaiting && !h.page->startButton()->isEnabled() &&
                                   !h.page->pauseButton()->isEnabled() &&
                                   quilvorn::gui::g_bBusy == 1;
            }
        });
        watch.start();

        h.page->startButton()->click();
        QVERIFY(h.page->isStarting());
        QVERIFY(h.waitStarted());
        watch.stop();

        QCOMPARE(positions, QList<int>({2, 4, 6}));
        QCOMPARE(titles.value(0), QString("%1 [2%]").arg(text::kProbeTitle));
        QVERIFY(heldWhileWaiting);
        QVERIFY(h.page->isRunning());
        QCOMPARE(h.logFrom(text::kProbing),
                 QStringList({text::kProbing, text::kProbeFailed, text::kTestStarted}));
        QCOMPARE(h.page->job().totalSectors, 255 * kSectorsPerBlock + 1);
        QVERIFY(h.waitIdle());
        QCOMPARE(h.log().back(), QString(text::kTestFinished));
    }

    // Stop while the start waits (here for the size probe): the start ends there, says so,
    // and the run it was to start never writes; the page is idle again.
    void stopDuringTheStartWritesNothing() {
        const std::uint64_t cylinder = 255 * kSectorsPerBlock * kSector;
        std::string why;
        auto loop = LoopDevice::create(cylinder + kSector, &why);
        QUILVORN_QSKIP_UNLESS(loop, why);
        const std::string marked(cylinder + kSector, '\xa5'); // the Q-Test ends on zeros
        {
            quilvorn::storage::UniqueFd fd(
                ::open(loop->devicePath().c_str(), O_WRONLY | O_CLOEXEC));
            QVERIFY(fd);
            QCOMPARE(::pwrite(fd.get(), marked.data(), marked.size(), 0),
                     static_cast<ssize_t>(marked.size()));
        }
        SysfsTree tree({ReaderWith(loop->devicePath(), cylinder + kSector)});
        DiagnoseHarness h(tree.roots());
        quilvorn::engines::DiagTiming timing = quilvorn::testing::QuickTiming();
        timing.probe.stepDelayMs = 1500;
        timing.probeWaits = 3;
        h.page->setTiming(timing);

        const int rows = h.log().size();
        h.page->quickTestButton()->click();
        QVERIFY(QTest::qWaitFor([&] { return h.log().contains(text::kProbing); }, 20000));
        QVERIFY(h.page->isStarting());
        QVERIFY(h.page->stopButton()->isEnabled());
        h.page->stopButton()->click();

        QVERIFY(!h.page->isStarting());
        QTest::qWait(1000); // longer than the waits for the probe and the open after them
        QVERIFY(!h.page->isRunning());
        QCOMPARE(h.log().mid(rows), QStringList({text::kProbing, text::kTestingAborted}));
        QVERIFY(h.page->quickTestButton()->isEnabled());
        QVERIFY(!h.page->stopButton()->isEnabled());
        QCOMPARE(quilvorn::gui::g_bBusy, 0);
        std::string now(marked.size(), '\0');
        quilvorn::storage::UniqueFd fd(::open(loop->devicePath().c_str(), O_RDONLY | O_CLOEXEC));
        QVERIFY(fd);
        QCOMPARE(::pread(fd.get(), now.data(), now.size(), 0), static_cast<ssize_t>(now.size()));
        QVERIFY(now == marked);
    }

    // A card whose last sector cannot be read: the probe's finding is logged as a fault of the
    // card, and the run never ends on the "no errors found" box; also a run that only writes,
    // which cannot find it by itself.
    void unreadableEndIsAFaultOfTheCard_data() {
        QTest::addColumn<bool>("writeOnly");
        QTest::addColumn<QString>("lastBox");
        QTest::newRow("write and read")
            << false << "Test completed with 1 bad sector found, see the event log.";
        QTest::newRow("write only") << true << QString(text::kUnreadableTailEnd);
    }
    void unreadableEndIsAFaultOfTheCard() {
        QFETCH(bool, writeOnly);
        QFETCH(QString, lastBox);
        SimCardConfig config;
        config.advertisedBytes = kMediumBytes;
        config.readErrors = {{kMediumBytes - kSector, kMediumBytes}};
        MAKE_CARD(card, config);
        TestOptions options = SectorModeGoingOnAfterErrors();
        options.WriteOnly = writeOnly ? 1 : 0;
        quilvorn::testing::WriteOptions(options);
        SysfsTree tree({ReaderWith(card->devicePath(), kMediumBytes)});
        DiagnoseHarness h(tree.roots());

        h.page->startButton()->click();
        QVERIFY(h.waitStarted());
        QVERIFY(h.waitIdle());

        const QString probeLine = QString::fromStdString(
            quilvorn::engines::FormatUnreadableTail(kMediumBytes - kSector, kMediumBytes, kSector));
        QCOMPARE(h.logFrom(text::kProbing).mid(0, 4),
                 QStringList({text::kProbing, "Addressable size is:8388096 bytes,8.0MB.", probeLine,
                              text::kTestStarted}));
        QCOMPARE(h.kindOf(h.log().indexOf(probeLine)), EVENT_ERROR);
        if (!writeOnly) {
            QVERIFY(h.log().contains(
                ErrorLine(kMediumBytes / kSector - 1, "read", "Input/output error")));
        }
        QCOMPARE(h.boxTexts().value(1), lastBox);
        QVERIFY(!h.boxTexts().contains(text::kFinishedNoErrorsBox));
    }

    // A write-protected card: Start and Q-Test say so before any question and write nothing; a
    // run that only reads goes ahead.
    void writeProtectedCardIsRefusedBeforeAnyQuestion() {
        std::string why;
        auto loop = LoopDevice::create(kMediumBytes, &why);
        QUILVORN_QSKIP_UNLESS(loop, why);
        QCOMPARE(QString::fromStdString(loop->setWriteProtected()), QString());
        SysfsTree tree({ReaderWith(loop->devicePath(), kMediumBytes)});
        DiagnoseHarness h(tree.roots());

        for (auto* button : {h.page->startButton(), h.page->quickTestButton()}) {
            h.prompt.requests.clear();
            const int rows = h.log().size();
            button->click();
            QVERIFY(h.waitStarted());
            QCOMPARE(h.boxTexts(), QStringList({text::kWriteProtected}));
            QCOMPARE(h.log().mid(rows), QStringList({text::kWriteProtected}));
            QCOMPARE(h.kindOf(rows), EVENT_ERROR);
            QVERIFY(!h.page->isRunning());
        }

        TestOptions options;
        options.ReadOnly = 1;
        quilvorn::testing::WriteOptions(options);
        DiagnoseHarness reading(tree.roots());
        reading.page->startButton()->click();
        QVERIFY(reading.waitStarted());
        QVERIFY(reading.waitIdle());
        QCOMPARE(reading.boxTexts(), QStringList({text::kFinishedNoErrorsBox}));
    }

    // Someone else holds the medium (another test): refused before any question, nothing opened.
    void deviceHeldByAnotherIsRefusedFirst() {
        std::string why;
        auto loop = LoopDevice::create(kMediumBytes, &why);
        QUILVORN_QSKIP_UNLESS(loop, why);
        quilvorn::storage::UniqueFd holder(
            ::open(loop->devicePath().c_str(), O_RDONLY | O_EXCL | O_CLOEXEC));
        QVERIFY(holder);
        SysfsTree tree({ReaderWith(loop->devicePath(), kMediumBytes)});
        DiagnoseHarness h(tree.roots());

        h.page->startButton()->click();
        QVERIFY(h.waitStarted());

        QVERIFY(!h.page->isRunning());
        QCOMPARE(h.log().back(), QString(text::kMediumBusy));
        QVERIFY(h.logFrom(text::kProbing).isEmpty());
        QCOMPARE(h.boxTexts(), QStringList());
        QCOMPARE(quilvorn::gui::g_bBusy, 0);
    }

    // A medium with a mounted file system: the question names it; a busy file system stops
    // the run before it starts; once it is free, it is unmounted and the run goes ahead.
    void mountedFileSystemIsNamedAndUnmounted() {
        std::string why;
        auto medium = MountedExt4::create(16u << 20, &why);
        QUILVORN_QSKIP_UNLESS(medium, why);
        const QString mountPoint = QString::fromStdString(medium->mountPoint().string());
        SysfsTree tree({ReaderWith(medium->devicePath(), 16u << 20)});
        DiagnoseHarness h(tree.roots());

        // Cancelled: the question named the file system, nothing was unmounted.
        h.prompt.answers = {PromptAnswer::Cancel};
        h.page->startButton()->click();
        QVERIFY(h.waitStarted());
        QVERIFY(h.boxTexts().value(0).startsWith(EraseQuestion(h, "16.0 MB") +
                                                 "\n\nThese mounted file systems will be "
                                                 "unmounted first:\n" +
                                                 mountPoint + " (ext4, "));
        QCOMPARE(h.log().back(), QString(text::kTestingAborted));
        QCOMPARE(quilvorn::storage::MountedSpaceOf(medium->devicePath()).mountedCount, 1u);

        // Busy: a file is open on it.
        {
            quilvorn::storage::UniqueFd busy(::open((medium->mountPoint() / "busy").c_str(),
                                                    O_CREAT | O_RDWR | O_CLOEXEC, 0600));
            QVERIFY(busy);
            h.prompt.requests.clear();
            h.page->startButton()->click();
            QVERIFY(h.waitStarted());
            QVERIFY(!h.page->isRunning());
            QCOMPARE(h.log().back(), "Unable to unmount " + mountPoint +
                                         ": Device or resource busy. The test was not started.");
            QCOMPARE(h.kindOf(h.log().size() - 1), int(EVENT_ERROR));
            QVERIFY(!h.log().contains(text::kProbing));
            QCOMPARE(h.boxTexts().value(1),
                     QString("Unable to unmount the file systems of the medium!"));
            QCOMPARE(quilvorn::storage::MountedSpaceOf(medium->devicePath()).mountedCount, 1u);
        }

        const int firstRow = h.log().size();
        h.page->startButton()->click();
        QVERIFY(h.waitIdle());
        const QStringList lines = h.log().mid(firstRow);
        QCOMPARE(lines.value(0), "Unmounted " + mountPoint + ".");
        QCOMPARE(lines.value(1), QString(text::kProbing));
        QCOMPARE(lines.back(), QString(text::kTestFinished));
        QCOMPARE(quilvorn::storage::MountedSpaceOf(medium->devicePath()).mountedCount, 0u);
    }
};

QTEST_MAIN(DiagnoseRunTest)
#include "diagnose_run_test.moc"
