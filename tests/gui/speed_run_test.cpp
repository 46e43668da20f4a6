// Speed tests run from the Speed page on fixture media, through the real page and main window:
// a direct-mode test on a slow simulated card to its end, Stop half-way (with an Export during
// the test), a mounted ext4 file system in file and direct mode (unmounted for the raw writes
// and mounted again, or left mounted when it cannot be unmounted), a card that stops answering
// (and a window too busy to take the worker's messages, which is no silence of the card), and
// Export's files and boxes.

#include "charts/speed_charts.h"
#include "cli/card_freeze.h"
#include "engines/report/speed_report.h"
#include "engines/speed/range_statistics.h"
#include "engines/stall_watch.h"
#include "gui/pages/speed/speed_texts.h"
#include "gui/resources/pictures.h"
#include "gui/widgets/chart_windows.h"
#include "gui/widgets/picture_button.h"
#include "quilvorn_version.h"
#include "speed_test_support.h"
#include "storage/card_identity_text.h"
#include "storage/mounts.h"
#include "storage/unique_fd.h"

#include <QCheckBox>
#include <QDate>
#include <QDir>
#include <QFileInfo>
#include <QImage>
#include <QLineEdit>
#include <QTemporaryDir>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <thread>

using quilvorn::engines::ComputeRangeStatistics;
using quilvorn::engines::kPacketSizeCount;
using quilvorn::engines::RangeStatistics;
using quilvorn::gui::CCardSpeedDlg;
using quilvorn::testing::CardFreeze;
using quilvorn::testing::contentHash;
using quilvorn::testing::deviceFixturesUnavailableReason;
using quilvorn::testing::FakeBlockDevice;
using quilvorn::testing::fillRandom;
using quilvorn::testing::kMiB;
using quilvorn::testing::LoopDevice;
using quilvorn::testing::MountedExt4;
using quilvorn::testing::ReaderWith;
using quilvorn::testing::SimCardConfig;
using quilvorn::testing::SimulatedCard;
using quilvorn::testing::SpeedHarness;
using quilvorn::testing::SysfsTree;
namespace text = quilvorn::gui::speed_text;

namespace {

#define MAKE_CARD(card, config)                                                                    \
    std::string why_##card;                                                                        \
    auto card = SimulatedCard::create(config, &why_##card);                                        \
    QUILVORN_QSKIP_UNLESS(card, why_##card)

std::string ReadFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// A slow card of sizeMiB MiB, filled with bytes that differ everywhere.
SimCardConfig SlowCard(std::uint64_t sizeMiB, std::uint64_t bytesPerSecond) {
    SimCardConfig config;
    config.advertisedBytes = sizeMiB * kMiB;
    config.bandwidthBytesPerSecond = bytesPerSecond;
    return config;
}

// The packet chart holds the results the worker measured, and the range chart one point per
// MiB with the worker's rates.
void CompareChartsWithTheEngine(const CCardSpeedDlg& page) {
    const auto& params = page.params();
    const auto& packet = page.packetChart()->chart();
    for (std::size_t i = 0; i < kPacketSizeCount; ++i) {
        QCOMPARE(*packet.value(0, int(i)), (*params.packetResults)[2 * i]);
        QCOMPARE(*packet.value(1, int(i)), (*params.packetResults)[2 * i + 1]);
    }
    const auto read = page.rangeChart()->chart().curvePoints(0);
    const auto write = page.rangeChart()->chart().curvePoints(1);
    QCOMPARE(read.size(), std::size_t(params.rangeCount));
    QCOMPARE(write.size(), std::size_t(params.rangeCount));
    for (std::size_t p = 0; p < read.size(); ++p) {
        QCOMPARE(read[p].y, params.rangeRead[p]);
        QCOMPARE(write[p].y, params.rangeWrite[p]);
    }
}

// The page's limit of a card's silence in these tests (30 s in the program).
constexpr std::chrono::milliseconds kSilenceLimit{1000};

QString SilenceLine() {
    return QString::fromStdString(quilvorn::engines::CardNotAnsweringLine());
}

// Waits until the full range test has measured its first positions.
bool WaitForRangePositions(const CCardSpeedDlg& page, std::size_t positions) {
    const auto& chart = page.rangeChart()->chart();
    return QTest::qWaitFor(
        [&] {
            const auto points = chart.curvePoints(1);
            return points.size() >= positions && points[positions - 1].y > 0.0;
        },
        60000);
}

// The log's first line of a direct-mode test of the drive the window has selected.
QString StartedDirect(SpeedHarness& h) {
    return QString(text::kStartedDirect).arg(h.window->GetSelectedDrive());
}

QImage Rgb32(const QImage& image) {
    return image.convertToFormat(QImage::Format_RGB32);
}

} // namespace

class SpeedRunTest : public QObject {
    Q_OBJECT

private slots:
    void init() {
        const std::string why = deviceFixturesUnavailableReason();
        QUILVORN_QSKIP_UNLESS(why.empty(), why);
    }
    void cleanup() { quilvorn::gui::g_bBusy = 0; }

    // To the end in direct mode: both charts hold what the engine measured, the statistics
    // are those of its range arrays, every byte of the card is as it was, and the page is idle.
    void directTestToTheEnd() {
        MAKE_CARD(card, SlowCard(8, 24'000'000));
        QVERIFY(fillRandom(card->devicePath(), 8 * kMiB));
        const auto before = contentHash(card->cardFile().string());
        SysfsTree tree({ReaderWith(card->devicePath(), 8 * kMiB)});
        SpeedHarness h(tree.roots());
        const int firstRow = h.log().size();
        h.page->forceDirectBox()->click(); // nothing mounted: no question

        h.page->startButton()->click();
        QVERIFY(h.waitStarted());
        QVERIFY(h.page->isRunning());
        QCOMPARE(quilvorn::gui::g_bBusy, 1);
        QCOMPARE(h.page->startButton()->text(), QString(text::kStop));
        QCOMPARE(h.page->startButton()->pictureId(), quilvorn::gui::kPictureStop);
        QVERIFY(h.waitIdle());

        QCOMPARE(quilvorn::gui::g_bBusy, 0);
        QCOMPARE(h.page->startButton()->text(), QString(text::kStart));
        QCOMPARE(h.page->startButton()->pictureId(), quilvorn::gui::kPictureStart);
        QVERIFY(h.page->startButton()->isEnabled());
        QVERIFY(h.prompt.requests.empty());
        QCOMPARE(h.logAfter(firstRow), QStringList({StartedDirect(h), text::kFinished}));
        const auto& params = h.page->params();
        for (double rate : *params.packetResults) {
            QVERIFY(rate > 0.0);
        }
        // Every MiB the card advertises, not only its whole cylinders (one of 255 x 63 sectors).
        QCOMPARE(h.page->capacityMiB(), std::int64_t(8));
        QCOMPARE(params.rangeRead.size(), std::size_t(8));
        QCOMPARE(params.rangeBytes, 8 * kMiB);
        CompareChartsWithTheEngine(*h.page);
        QVERIFY(h.page->statistics() ==
                ComputeRangeStatistics(params.rangeRead, params.rangeWrite, 8));
        QCOMPARE(h.page->statistics().measuredMiB, std::uint32_t(8));
        QCOMPARE(contentHash(card->cardFile().string()), before);
    }

    // Stop during the full range test: the button says "Stopping" and the busy flag stays on
    // until the worker has ended, without the window waiting for it; the statistics are those
    // of the positions measured, and the card is unchanged. An Export during the test writes
    // the report of what is shown so far.
    void stopHalfWay() {
        MAKE_CARD(card, SlowCard(32, 12'000'000));
        QVERIFY(fillRandom(card->devicePath(), 32 * kMiB));
        const auto before = contentHash(card->cardFile().string());
        SysfsTree tree({ReaderWith(card->devicePath(), 32 * kMiB)});
        SpeedHarness h(tree.roots());
        h.page->forceDirectBox()->click();
        h.page->startButton()->click();
        QVERIFY(h.waitStarted());
        QVERIFY(h.page->isRunning());

        // Under way in the full range test: the range chart shows measured positions.
        const auto& chart = h.page->rangeChart()->chart();
        QVERIFY(QTest::qWaitFor(
            [&] {
                const auto points = chart.curvePoints(1);
                return points.size() == 32 && points[2].y > 0.0;
            },
            60000));
        QTemporaryDir dir;
        h.prompt.saveFiles.push_back(dir.filePath("during.html"));
        h.page->exportButton()->click();
        QVERIFY(h.log().contains("Result saved."));
        QVERIFY(ReadFile(dir.filePath("duringrange.bmp").toStdString()).substr(0, 2) == "BM");
        // What is shown while the test runs is no whole result, and the report says so.
        QVERIFY(ReadFile(dir.filePath("during.html").toStdString())
                    .find(quilvorn::engines::kPartialReportNote) != std::string::npos);
        QVERIFY(h.page->isRunning());
        const int firstRow = h.log().size();

        h.page->startButton()->click(); // Stop, and Yes to the question
        QCOMPARE(h.prompt.requests.back().caption, QString("Stop operation"));
        QCOMPARE(h.prompt.requests.back().text, QString("Are you sure to stop current operation?"));
        QCOMPARE(h.page->startButton()->text(), QString(text::kStopping));
        QVERIFY(!h.page->startButton()->isEnabled());
        QCOMPARE(quilvorn::gui::g_bBusy, 1);
        QVERIFY(h.waitIdle());

        QCOMPARE(quilvorn::gui::g_bBusy, 0);
        QCOMPARE(h.page->startButton()->text(), QString(text::kStart));
        QVERIFY(h.page->startButton()->isEnabled());
        const auto& params = h.page->params();
        const RangeStatistics& shown = h.page->statistics();
        QVERIFY(shown.measuredMiB >= 3);
        QVERIFY(shown.measuredMiB < 32);
        QVERIFY(shown.minRead > 0.0); // the unreached positions do not count as 0
        QVERIFY(shown == ComputeRangeStatistics(params.rangeRead, params.rangeWrite, 32));
        CompareChartsWithTheEngine(*h.page);
        QCOMPARE(contentHash(card->cardFile().string()), before);
        QCOMPARE(h.logAfter(firstRow), QStringList({text::kStopAsked, text::kStoppedPartial}));
        // Exported after the stop, the report still says its results are partial.
        h.prompt.saveFiles.push_back(dir.filePath("after.html"));
        h.page->exportButton()->click();
        QVERIFY(ReadFile(dir.filePath("after.html").toStdString())
                    .find(quilvorn::engines::kPartialReportNote) != std::string::npos);
    }

    // A card that fails a read in the full range test: the log gives the code with the card and
    // its meaning in words, and where the test failed; the report of it says it is partial.
    void aFailedReadIsSaidInWords() {
        SimCardConfig config = SlowCard(8, 64'000'000);
        config.readErrors = {{5 * kMiB + 4096, 5 * kMiB + 8192}};
        MAKE_CARD(card, config);
        SysfsTree tree({ReaderWith(card->devicePath(), 8 * kMiB)});
        SpeedHarness h(tree.roots());
        h.page->forceDirectBox()->click();
        const int firstRow = h.log().size();

        h.page->startButton()->click();
        QVERIFY(h.waitIdle());

        const QString device = h.window->GetSelectedDrive();
        QCOMPARE(h.logAfter(firstRow),
                 QStringList(
                     {StartedDirect(h),
                      "Error occurred while testing, code 5 (" + device + ": Input/output error).",
                      "Failed in the full range test at 5 MiB, read."}));
        QTemporaryDir dir;
        h.prompt.saveFiles.push_back(dir.filePath("failed.html"));
        h.page->exportButton()->click();
        QVERIFY(ReadFile(dir.filePath("failed.html").toStdString())
                    .find(quilvorn::engines::kPartialReportNote) != std::string::npos);
    }

    // A card with a mounted file system, asked once: in file mode the test file is written
    // and gone again and the file system unmounted for the full range test only, in direct
    // mode it is unmounted first; either way it is mounted again where it was, with its files.
    void mountedFileSystemIsMountedAgain_data() {
        QTest::addColumn<bool>("direct");
        QTest::newRow("file mode") << false;
        QTest::newRow("direct mode") << true;
    }

    void mountedFileSystemIsMountedAgain() {
        QFETCH(bool, direct);
        std::string why;
        auto ext4 = MountedExt4::create(16 * kMiB, &why);
        QUILVORN_QSKIP_UNLESS(ext4, why);
        const auto photo = ext4->mountPoint() / "photo.jpg";
        std::ofstream(photo) << "a picture";
        ::sync();
        SysfsTree tree({ReaderWith(ext4->devicePath(), 16 * kMiB)});
        SpeedHarness h(tree.roots());
        if (direct) {
            h.page->forceDirectBox()->click(); // Yes, should it ask
            QVERIFY(h.page->forceDirectBox()->isChecked());
            h.prompt.requests.clear();
        }
        const int firstRow = h.log().size();

        h.page->startButton()->click(); // Yes to the question
        QVERIFY(h.waitStarted());
        QVERIFY(h.page->isRunning());
        QVERIFY(h.waitIdle());

        const QString mountPoint = QString::fromStdString(ext4->mountPoint().string());
        QCOMPARE(h.prompt.requests.size(), std::size_t(1));
        const QString question = h.prompt.requests.front().text;
        QVERIFY(question.startsWith(direct ? text::kUnmountDirect : "The data packet test"));
        QVERIFY2(question.contains("\n" + mountPoint + " (ext4, " +
                                   QString::fromStdString(ext4->devicePath()) + ")"),
                 qPrintable(question));
        QVERIFY(question.endsWith(text::kMountedAgainAfter));
        const QString device = QString::fromStdString(ext4->devicePath());
        const QString unmounted = "Unmounted " + mountPoint + ".";
        const QString started = direct
                                    ? StartedDirect(h)
                                    : QString(text::kStartedFile)
                                          .arg(h.window->GetSelectedDrive(),
                                               QString::fromStdString(ext4->testFile().string()));
        const QStringList course = direct ? QStringList({unmounted, started, text::kFinished})
                                          : QStringList({started, unmounted, text::kFinished});
        QCOMPARE(h.logAfter(firstRow),
                 course + QStringList{"Mounted " + device + " on " + mountPoint + " again."});
        const auto mounted = quilvorn::storage::MountedFilesystemsOf(ext4->devicePath());
        QCOMPARE(mounted.size(), std::size_t(1));
        QCOMPARE(mounted.front().mountPoint, ext4->mountPoint());
        QVERIFY(!std::filesystem::exists(ext4->testFile()));
        QCOMPARE(ReadFile(photo), std::string("a picture"));
        for (double rate : *h.page->params().packetResults) {
            QVERIFY(rate > 0.0);
        }
        QCOMPARE(h.page->statistics().measuredMiB, std::uint32_t(16));
        QCOMPARE(quilvorn::gui::g_bBusy, 0);
        QCOMPARE(ext4->fsckExitCode(), 0);
    }

    // A card that stops answering in the full range test: the log says so while the card still
    // holds the worker, and once it lets go the test ends with an error, not as a user's stop;
    // the positions not measured stay out of the figures, and the card is unchanged.
    void cardThatStopsAnsweringEndsTheTest() {
        MAKE_CARD(card, SlowCard(8, 8'000'000));
        QVERIFY(fillRandom(card->devicePath(), 8 * kMiB));
        const auto before = contentHash(card->cardFile().string());
        CardFreeze freeze(card->serverPid());
        SysfsTree tree({ReaderWith(card->devicePath(), 8 * kMiB)});
        SpeedHarness h(tree.roots());
        h.page->setCardSilenceLimit(kSilenceLimit);
        h.page->forceDirectBox()->click();
        const int firstRow = h.log().size();

        h.page->startButton()->click();
        QVERIFY(WaitForRangePositions(*h.page, 1));
        freeze.freezeFor(std::chrono::seconds(4));
        QTRY_VERIFY_WITH_TIMEOUT(h.log().contains(SilenceLine()), 3000);
        QVERIFY(h.page->isRunning()); // the card has not let go yet
        QVERIFY(h.waitIdle());

        QCOMPARE(h.logAfter(firstRow), QStringList({StartedDirect(h), SilenceLine(),
                                                    quilvorn::engines::kSpeedCardSilentEnd}));
        for (int row = firstRow + 1; row < h.log().size(); ++row) {
            QCOMPARE(h.window->eventLog()
                         ->topLevelItem(row)
                         ->data(0, quilvorn::gui::EventLog::KindRole)
                         .toInt(),
                     int(quilvorn::gui::EVENT_ERROR));
        }
        QVERIFY(h.prompt.requests.empty());
        QVERIFY(h.page->statistics().measuredMiB < 8);
        QCOMPARE(h.page->startButton()->text(), QString(text::kStart));
        QCOMPARE(quilvorn::gui::g_bBusy, 0);
        QCOMPARE(contentHash(card->cardFile().string()), before);
    }

    // No to the stop question: the test goes on to its end, whole.
    void stopAnsweredNoLetsTheTestFinish() {
        MAKE_CARD(card, SlowCard(8, 8'000'000));
        SysfsTree tree({ReaderWith(card->devicePath(), 8 * kMiB)});
        SpeedHarness h(tree.roots());
        h.page->forceDirectBox()->click();
        const int firstRow = h.log().size();
        h.page->startButton()->click();
        QVERIFY(h.waitStarted());
        QVERIFY(WaitForRangePositions(*h.page, 1));

        h.prompt.answers.push_back(quilvorn::gui::PromptAnswer::No);
        h.page->startButton()->click();
        QCOMPARE(h.page->startButton()->text(), QString(text::kStop));
        QVERIFY(h.page->isRunning());
        QVERIFY(h.waitIdle());

        QCOMPARE(h.logAfter(firstRow), QStringList({StartedDirect(h), text::kFinished}));
        QCOMPARE(h.page->statistics().measuredMiB, std::uint32_t(8));
    }

    // A window too busy to take the worker's messages holds the worker, which then asks
    // nothing of the card: held beyond the limit, the test is not taken for a silent card.
    void busyWindowIsNoSilence() {
        MAKE_CARD(card, SlowCard(8, 8'000'000));
        SysfsTree tree({ReaderWith(card->devicePath(), 8 * kMiB)});
        SpeedHarness h(tree.roots());
        h.page->setCardSilenceLimit(kSilenceLimit);
        h.page->forceDirectBox()->click();
        const int firstRow = h.log().size();

        h.page->startButton()->click();
        QVERIFY(WaitForRangePositions(*h.page, 1));
        std::this_thread::sleep_for(3 * kSilenceLimit); // no message is handled meanwhile
        QVERIFY(h.waitIdle());

        QCOMPARE(h.logAfter(firstRow), QStringList({StartedDirect(h), text::kFinished}));
        QCOMPARE(h.page->statistics().measuredMiB, std::uint32_t(8));
    }

    // A file system that cannot be unmounted (a file on it is open) ends the test before the
    // full range test writes anything: logged, left mounted, no test file.
    void fileModeWithoutUnmountRunsNoRangeTest() {
        std::string why;
        auto ext4 = MountedExt4::create(16 * kMiB, &why);
        QUILVORN_QSKIP_UNLESS(ext4, why);
        const quilvorn::storage::UniqueFd held(
            ::open((ext4->mountPoint() / "held").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600));
        QVERIFY(held);
        SysfsTree tree({ReaderWith(ext4->devicePath(), 16 * kMiB)});
        SpeedHarness h(tree.roots());
        const int firstRow = h.log().size();

        h.page->startButton()->click();
        QVERIFY(h.waitIdle());

        const QString mountPoint = QString::fromStdString(ext4->mountPoint().string());
        QCOMPARE(h.logAfter(firstRow),
                 QStringList({QString(text::kStartedFile)
                                  .arg(h.window->GetSelectedDrive(),
                                       QString::fromStdString(ext4->testFile().string())),
                              "Unable to unmount " + mountPoint + ": Device or resource busy. " +
                                  text::kRangeNotRun,
                              text::kStoppedPartial}));
        QCOMPARE(quilvorn::storage::MountedFilesystemsOf(ext4->devicePath()).size(),
                 std::size_t(1));
        QVERIFY(!std::filesystem::exists(ext4->testFile()));
        QVERIFY(h.page->params().rangeRead.empty()); // the range test never began
        QCOMPARE(h.page->statistics().measuredMiB, std::uint32_t(0));
        QCOMPARE(h.page->statistics().minRead, 0.0);
        QCOMPARE((*h.page->params().packetResults)[2 * 9], h.page->shownPacketResults()[2 * 9]);
        QVERIFY(h.page->shownPacketResults()[2 * 9] > 0.0);
        QCOMPARE(quilvorn::gui::g_bBusy, 0);
    }

    // Export after a test: the save dialog offers the title's name for HTML files, and the
    // report, its two pictures beside it and the log line follow. The pictures are the charts
    // as the page shows them: the range chart's is its image on the page, the packet chart's
    // the one the command line draws of the same results at the same size.
    void exportWritesTheReportAndTheChartsAsShown() {
        std::string why;
        auto loop = LoopDevice::create(16 * kMiB, &why);
        QUILVORN_QSKIP_UNLESS(loop, why);
        SysfsTree tree({ReaderWith(loop->devicePath(), 16 * kMiB)});
        SpeedHarness h(tree.roots());
        h.page->forceDirectBox()->click();
        h.page->startButton()->click();
        QVERIFY(h.waitStarted());
        QVERIFY(h.page->isRunning());
        QVERIFY(h.waitIdle());
        QCOMPARE(h.page->statistics().measuredMiB, std::uint32_t(16));
        h.page->titleEdit()->setText("Card <1>");
        QTemporaryDir dir;
        const QString report = dir.filePath("Card <1>Result.html");
        h.prompt.saveFiles.push_back(report);

        h.page->exportButton()->click();

        QCOMPARE(h.prompt.saveRequests.size(), std::size_t(1));
        const auto& request = h.prompt.saveRequests.front();
        QCOMPARE(request.fileName, QString("Card <1>Result.html"));
        QCOMPARE(request.filters, QStringList({"Html Files (*.html)"}));
        QCOMPARE(request.defaultSuffix, QString("html"));
        QCOMPARE(h.log().last(), QString("Result saved."));
        QVERIFY(h.prompt.requests.empty());
        const std::string html = ReadFile(report.toStdString());
        QVERIFY(html.find("Report-Card &lt;1&gt;</h1>") != std::string::npos);
        // Whose results, when and by what: the card (named by its identity), the date and the
        // program's version.
        const auto identity = quilvorn::storage::ReadCardIdentity(
            h.window->GetSelectedDrive().toStdString(), h.window->systemRoots());
        QVERIFY(identity);
        const std::string origin =
            quilvorn::engines::HtmlEscape("Card: " + h.window->GetSelectedDrive().toStdString() +
                                          ": " + quilvorn::storage::CardSummary(*identity)) +
            ", " + QDate::currentDate().toString("yyyy-MM-dd").toStdString();
        QVERIFY2(html.find(origin) != std::string::npos, html.c_str());
        QVERIFY(html.find(", Quilvorn " QUILVORN_VERSION "</p>") != std::string::npos);
        QVERIFY(html.find(quilvorn::engines::kPartialReportNote) == std::string::npos);
        QVERIFY(html.find(quilvorn::engines::FormatRate(h.page->statistics().avgWrite)) !=
                std::string::npos);

        const QImage range(dir.filePath("Card <1>Resultrange.bmp"), "BMP");
        QCOMPARE(range.size(), h.page->rangeChart()->size());
        QCOMPARE(Rgb32(range), Rgb32(h.page->rangeChart()->grab().toImage()));
        const QImage packet(dir.filePath("Card <1>Resultdatapacket.bmp"), "BMP");
        QCOMPARE(packet.size(), h.page->packetChart()->size());
        const QString drawn = dir.filePath("drawn.bmp");
        QVERIFY(quilvorn::charts::RenderPacketChartBmp(drawn, h.page->shownPacketResults(),
                                                       h.page->packetChart()->size()));
        QCOMPARE(Rgb32(packet), Rgb32(QImage(drawn, "BMP")));
    }

    // A report that cannot be written shows a box naming the file and why; a name the
    // pictures cannot be named after is refused the same way; Cancel does nothing.
    void exportFailuresAreShown() {
        SysfsTree tree(std::vector<FakeBlockDevice>{});
        SpeedHarness h(tree.roots());
        QTemporaryDir dir;
        const QString missing = dir.filePath("no/such/folder/r.html");
        const QString capitals = dir.filePath("r.HTML");
        h.prompt.saveFiles = {missing, capitals};
        const int firstRow = h.log().size();

        h.page->exportButton()->click();
        h.page->exportButton()->click();
        h.page->exportButton()->click(); // cancelled

        QCOMPARE(h.prompt.requests.size(), std::size_t(2));
        const QString failed = h.prompt.requests[0].text;
        QVERIFY2(failed.contains(missing) && failed.contains("No such file or directory"),
                 qPrintable(failed));
        QVERIFY(h.prompt.requests[1].text.contains(capitals));
        QVERIFY(h.prompt.requests[1].text.contains("\".htm\""));
        QVERIFY(!h.log().contains("Result saved."));
        for (const QString& line : h.logAfter(firstRow)) {
            QVERIFY2(line.startsWith("Cannot write the chart picture"), qPrintable(line));
        }
        QVERIFY(!QFileInfo::exists(capitals));
        QVERIFY(!QFileInfo::exists(dir.filePath("r.HTMLrange.bmp")));
        QCOMPARE(h.prompt.saveRequests.size(), std::size_t(3));
    }

    // A report saved without one of its pictures is no saved result: the log says which
    // picture is missing and that the report lacks it, as errors, and never "Result saved.".
    void reportWithoutAPictureIsAnError() {
        SysfsTree tree(std::vector<FakeBlockDevice>{});
        SpeedHarness h(tree.roots());
        QTemporaryDir dir;
        QVERIFY(QDir(dir.path()).mkdir("rrange.bmp"));
        const QString report = dir.filePath("r.html");
        h.prompt.saveFiles = {report};
        const int firstRow = h.log().size();

        h.page->exportButton()->click();

        QVERIFY(h.prompt.requests.empty());
        QVERIFY(QFileInfo::exists(report));
        QVERIFY(QFileInfo::exists(dir.filePath("rdatapacket.bmp")));
        QCOMPARE(h.logAfter(firstRow),
                 QStringList({"Cannot write the chart picture " + dir.filePath("rrange.bmp") + ".",
                              "The report " + report + " was saved without the pictures above."}));
    }
};

QTEST_MAIN(SpeedRunTest)
#include "speed_run_test.moc"
