// The Promise page on simulated cards, through the real page and main window: sustained
// writing to its end (the result lines the check makes, the chart's points and the cache's
// mark, Export), the consent question declined, Stop asked and answered both ways, and a card
// that stops answering.

#include "charts/sustain_chart.h"
#include "cli/card_freeze.h"
#include "engines/diag/diag_texts.h"
#include "engines/report/speed_report.h"
#include "engines/speed_test_media.h"
#include "engines/stall_watch.h"
#include "gui/busy_flag.h"
#include "gui/main_window.h"
#include "gui/pages/promise/promise_page.h"
#include "gui/pages/promise/promise_texts.h"
#include "gui/widgets/chart_windows.h"
#include "gui/widgets/picture_button.h"
#include "gui/widgets/tab_control.h"
#include "gui_test_support.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QPlainTextEdit>
#include <QSpinBox>
#include <QTemporaryDir>
#include <fstream>
#include <iterator>

using quilvorn::engines::PromiseEnd;
using quilvorn::gui::PromisePage;
using quilvorn::testing::CardFreeze;
using quilvorn::testing::contentHash;
using quilvorn::testing::deviceFixturesUnavailableReason;
using quilvorn::testing::fillRandom;
using quilvorn::testing::kMiB;
using quilvorn::testing::ReaderWith;
using quilvorn::testing::ScriptedPrompt;
using quilvorn::testing::SimCardConfig;
using quilvorn::testing::SimulatedCard;
using quilvorn::testing::SysfsTree;
namespace text = quilvorn::gui::promise_text;
namespace diag_text = quilvorn::engines::diag_text;

namespace {

#define MAKE_CARD(card, config)                                                                    \
    std::string why_##card;                                                                        \
    auto card = SimulatedCard::create(config, &why_##card);                                        \
    QUILVORN_QSKIP_UNLESS(card, why_##card)

constexpr int kClassIndex = 0;
constexpr int kSustainIndex = 2;

// A card that writes fast into a cache of cacheMiB, then at afterRate.
SimCardConfig CachedCard(std::uint64_t sizeMiB, std::uint64_t fastRate, std::uint64_t cacheMiB,
                         std::uint64_t afterRate) {
    SimCardConfig config;
    config.advertisedBytes = sizeMiB * kMiB;
    config.writeBandwidthBytesPerSecond = fastRate;
    config.writeTiming.fastCacheBytes = cacheMiB * kMiB;
    config.writeTiming.afterCacheBytesPerSecond = afterRate;
    return config;
}

std::string ReadFile(const QString& path) {
    std::ifstream in(path.toStdString(), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// The main window with the Promise page shown and every box answered by script.
struct PromiseHarness {
    explicit PromiseHarness(const quilvorn::storage::SystemRoots& roots)
        : window(std::make_unique<quilvorn::gui::MainWindow>(roots, &prompt)),
          page(static_cast<PromisePage*>(window->GetPage(3))) {
        window->show();
        window->tabControl()->setCurrentIndex(3);
        QCoreApplication::processEvents();
        page->checkChoice()->setCurrentIndex(kSustainIndex);
    }
    ~PromiseHarness() {
        window.reset();
        quilvorn::gui::g_bBusy = 0;
    }
    QStringList log() const { return quilvorn::testing::LogLines(*window->eventLog()); }
    bool waitIdle() const {
        return QTest::qWaitFor([this] { return !page->isStarting() && !page->isRunning(); },
                               120000);
    }
    // The start's medium checks run off the window thread: until they are over.
    bool waitStarted() const {
        return QTest::qWaitFor([this] { return !page->isStarting(); }, 20000);
    }

    ScriptedPrompt prompt;
    std::unique_ptr<quilvorn::gui::MainWindow> window;
    PromisePage* page;
};

QStringList Lines(const std::vector<std::string>& lines) {
    QStringList out;
    for (const auto& line : lines) {
        out << QString::fromStdString(line);
    }
    return out;
}

} // namespace

class PromisePageTest : public QObject {
    Q_OBJECT

private slots:
    void init() {
        const std::string why = deviceFixturesUnavailableReason();
        QUILVORN_QSKIP_UNLESS(why.empty(), why);
    }
    void cleanup() { quilvorn::gui::g_bBusy = 0; }

    // To the end: the erase question first; then the check's own lines in the result box and
    // the log, the chart holding every sample with the cache's end marked, and a report.
    void sustainToTheEnd() {
        MAKE_CARD(card, CachedCard(40, 24'000'000, 12, 8'000'000));
        SysfsTree tree({ReaderWith(card->devicePath(), 40 * kMiB)});
        PromiseHarness h(tree.roots());
        const int firstRow = h.log().size();

        h.page->startButton()->click();
        QVERIFY(h.waitStarted());
        QVERIFY(h.page->isRunning());
        QCOMPARE(quilvorn::gui::g_bBusy, 1);
        QCOMPARE(h.page->startButton()->text(), QString(text::kStop));
        QCOMPARE(h.prompt.requests.size(), std::size_t(1));
        const QString question = h.prompt.requests[0].text;
        QVERIFY(question.startsWith(diag_text::kEraseQuestion));
        QVERIFY(question.contains(h.window->GetSelectedDrive()));
        QCOMPARE(h.prompt.requests[0].defaultAnswer, quilvorn::gui::PromptAnswer::Cancel);
        QVERIFY(h.waitIdle());

        const auto& outcome = h.page->outcome();
        QCOMPARE(int(outcome.end), int(PromiseEnd::Finished));
        QVERIFY(outcome.clean);
        const auto& report = outcome.sustainReport;
        const QStringList lines = Lines(quilvorn::engines::DescribeSustain(report));
        QCOMPARE(h.page->resultView()->toPlainText(), lines.join('\n'));
        QCOMPARE(
            h.log().mid(firstRow),
            QStringList{QString("Sustained writing on %1.").arg(h.window->GetSelectedDrive())} +
                lines);
        QVERIFY(lines.contains("Read back: every sector written holds its own data"));

        // One point per sample at the bytes written by its end, after the origin.
        const auto points = h.page->chart()->chart().curvePoints(0);
        QVERIFY(!report.samples.empty());
        QCOMPARE(points.size(), report.samples.size() + 1);
        for (std::size_t i = 0; i < report.samples.size(); ++i) {
            const auto& sample = report.samples[i];
            QCOMPARE(points[i + 1].x,
                     double(sample.bytesBefore + sample.bytes) / quilvorn::charts::kBytesPerGiB);
            QCOMPARE(points[i + 1].y, sample.megabytesPerSecond());
        }
        QVERIFY(report.figures.cacheBytes.has_value());
        const auto mark = h.page->chart()->chart().xAxis().marker(0);
        QVERIFY(mark.has_value());
        QCOMPARE(mark->value, double(*report.figures.cacheBytes) / quilvorn::charts::kBytesPerGiB);
        QCOMPARE(h.page->startButton()->text(), QString(text::kStart));
        QCOMPARE(quilvorn::gui::g_bBusy, 0);

        QTemporaryDir dir;
        h.prompt.saveFiles.push_back(dir.filePath("card.html"));
        h.page->exportButton()->click();
        QVERIFY(h.log().contains(quilvorn::engines::kReportSavedLogLine));
        const std::string html = ReadFile(dir.filePath("card.html"));
        QVERIFY(html.find(lines.front().toStdString()) != std::string::npos);
        QVERIFY(html.find("cardsustain.bmp") != std::string::npos);
        QVERIFY(html.find(quilvorn::engines::kPartialReportNote) == std::string::npos);
        QVERIFY(ReadFile(dir.filePath("cardsustain.bmp")).substr(0, 2) == "BM");
    }

    // Cancel to the consent question: nothing runs and the card keeps its data.
    void declinedConsentWritesNothing() {
        MAKE_CARD(card, CachedCard(8, 8'000'000, 0, 0));
        QVERIFY(fillRandom(card->devicePath(), 8 * kMiB));
        const auto before = contentHash(card->cardFile().string());
        SysfsTree tree({ReaderWith(card->devicePath(), 8 * kMiB)});
        PromiseHarness h(tree.roots());
        // Keeping the data, ticked for the class check, does not shorten the sustained pass.
        h.page->checkChoice()->setCurrentIndex(kClassIndex);
        h.page->keepDataBox()->setChecked(true);
        h.page->checkChoice()->setCurrentIndex(kSustainIndex);
        h.page->amountBox()->setValue(0);
        h.prompt.answers = {quilvorn::gui::PromptAnswer::Cancel};
        h.page->startButton()->click();
        QVERIFY(h.waitStarted());
        QVERIFY(!h.page->isRunning());
        QVERIFY(h.prompt.requests.at(0).text.contains("writes over all of"));
        QCOMPARE(h.log().back(), QString(text::kNotStarted));
        QCOMPARE(quilvorn::gui::g_bBusy, 0);
        QCOMPARE(contentHash(card->cardFile().string()), before);
    }

    // Stop asks first; No lets the pass go on, Yes stops it: the figures cover what ran, and
    // nothing claims a read-back that did not happen.
    void stopAsksAndStops() {
        MAKE_CARD(card, CachedCard(64, 8'000'000, 0, 0));
        SysfsTree tree({ReaderWith(card->devicePath(), 64 * kMiB)});
        PromiseHarness h(tree.roots());
        h.page->startButton()->click();
        QVERIFY(h.waitStarted());
        QVERIFY(h.page->isRunning());
        QVERIFY(QTest::qWaitFor([&] { return !h.page->samples().empty(); }, 30000));

        h.prompt.answers = {quilvorn::gui::PromptAnswer::No};
        h.page->startButton()->click();
        QCOMPARE(h.prompt.requests.back().text, QString(diag_text::kStopQuestion));
        QVERIFY(h.page->isRunning());
        QCOMPARE(h.page->startButton()->text(), QString(text::kStop));

        h.prompt.answers = {quilvorn::gui::PromptAnswer::Yes};
        h.page->startButton()->click();
        QCOMPARE(h.prompt.requests.back().text, QString(diag_text::kStopQuestion));
        QVERIFY(h.waitIdle());
        const auto& outcome = h.page->outcome();
        QCOMPARE(int(outcome.end), int(PromiseEnd::Stopped));
        QVERIFY(!outcome.clean);
        QVERIFY(outcome.sustainReport.bytesWritten < 64 * kMiB);
        const QStringList log = h.log();
        QVERIFY(log.contains(text::kStopAsked));
        QVERIFY(
            log.contains(QString::fromStdString(quilvorn::engines::DescribePromiseStop(false))));
        QVERIFY(log.contains("Read back: not done; nothing was proven about the data"));
        QCOMPARE(quilvorn::gui::g_bBusy, 0);
    }

    // The class check keeping the card's data: no erase question, and the card as it was.
    void classKeepsTheData() {
        MAKE_CARD(card, CachedCard(16, 32'000'000, 0, 0));
        QVERIFY(fillRandom(card->devicePath(), 16 * kMiB));
        const auto before = contentHash(card->cardFile().string());
        QTemporaryDir state;
        qputenv("XDG_STATE_HOME", state.path().toUtf8());
        SysfsTree tree({ReaderWith(card->devicePath(), 16 * kMiB)});
        PromiseHarness h(tree.roots());
        h.page->checkChoice()->setCurrentIndex(kClassIndex);
        QVERIFY(h.page->keepDataBox()->isVisibleTo(h.page));
        h.page->keepDataBox()->setChecked(true);
        h.page->amountBox()->setValue(8);
        h.page->startButton()->click();
        QVERIFY(h.waitStarted());
        QVERIFY(h.page->isRunning());
        const QString question = h.prompt.requests.at(0).text;
        QVERIFY(!question.startsWith(diag_text::kEraseQuestion));
        QVERIFY(question.contains("puts them back when it ends"));
        QVERIFY(h.waitIdle());
        qunsetenv("XDG_STATE_HOME");

        const auto& outcome = h.page->outcome();
        QCOMPARE(int(outcome.end), int(PromiseEnd::Finished));
        QVERIFY(outcome.classReport.keptData);
        QVERIFY(h.page->resultView()->toPlainText().contains(
            "The card's data went back: 8 MB as they were before the check."));
        QCOMPARE(contentHash(card->cardFile().string()), before);
        QVERIFY(QDir(state.filePath("quilvorn")).isEmpty());
    }

    // A card that stops answering ends the run as an error, not as the user's stop.
    void silentCardIsAnError() {
        MAKE_CARD(card, CachedCard(32, 8'000'000, 0, 0));
        CardFreeze freeze(card->serverPid());
        SysfsTree tree({ReaderWith(card->devicePath(), 32 * kMiB)});
        PromiseHarness h(tree.roots());
        h.page->setCardSilenceLimit(std::chrono::milliseconds(1000));
        h.page->startButton()->click();
        QVERIFY(QTest::qWaitFor([&] { return !h.page->samples().empty(); }, 30000));
        freeze.freezeFor(std::chrono::seconds(4));
        const QString silence = QString::fromStdString(quilvorn::engines::CardNotAnsweringLine());
        QTRY_VERIFY_WITH_TIMEOUT(h.log().contains(silence), 3000);
        QVERIFY(h.waitIdle());
        QCOMPARE(int(h.page->outcome().end), int(PromiseEnd::Stopped));
        QVERIFY(
            h.log().contains(QString::fromStdString(quilvorn::engines::DescribePromiseStop(true))));
        QVERIFY(!h.log().contains(
            QString::fromStdString(quilvorn::engines::DescribePromiseStop(false))));
    }
};

QTEST_MAIN(PromisePageTest)
#include "promise_page_test.moc"
