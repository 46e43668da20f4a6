// The window and quilvorn-cli run the same operation on the same simulated card with the same
// options, and say the same: the log lines of a diagnosis from the size probe to its end, the
// bad units it counts, the capacity check's verdict, and the positions of the speed test's full
// range test.

#include "../cli/cli_runner.h"
#include "diagnose_test_support.h"
#include "engines/diag/diag_texts.h"
#include "gui/pages/speed_page.h"
#include "gui/widgets/picture_button.h"
#include "storage/medium_claim.h"
#include "storage/units.h"

#include <QCheckBox>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>
#include <optional>
#include <string>
#include <vector>

using quilvorn::engines::TestOptions;
using quilvorn::gui::PromptAnswer;
using quilvorn::storage::kMiB;
using quilvorn::testing::CliRun;
using quilvorn::testing::CliSignalWhen;
using quilvorn::testing::deviceFixturesUnavailableReason;
using quilvorn::testing::DiagnoseHarness;
using quilvorn::testing::ReaderWith;
using quilvorn::testing::SimCardConfig;
using quilvorn::testing::SimulatedCard;
using quilvorn::testing::SysfsTree;
namespace text = quilvorn::engines::diag_text;

namespace {

constexpr std::uint64_t kSector = 512;
constexpr std::uint64_t kMediumBytes = 8u << 20;

// The CLI's log lines without their kind ("info: ", "error: ", ...).
QStringList CliLogLines(const std::string& err) {
    QStringList all;
    for (const std::string& line : quilvorn::testing::lines(err)) {
        const auto colon = line.find(": ");
        all << QString::fromStdString(colon == std::string::npos ? line : line.substr(colon + 2));
    }
    return all;
}

// The lines of a diagnosis from its size probe to its last engine line ("Test finished.").
// The run's lines, from the probe to the end. A unit whose write failed holds whatever parts
// of the kernel's split write reached the card, which varies with the machine's load, not with
// the front end: its verify lines after the failed write are left out of the comparison.
QStringList RunLines(const QStringList& log) {
    const int first = log.indexOf(text::kProbing);
    const int last = log.lastIndexOf(text::kTestFinished);
    if (first < 0 || last < first) {
        return {};
    }
    static const QRegularExpression errorLine(R"(^Error sector: (\d+) \((write|verify) failed)");
    QStringList lines;
    QSet<QString> writeFailed;
    for (const QString& line : log.mid(first, last - first + 1)) {
        const auto match = errorLine.match(line);
        if (match.hasMatch() && match.captured(2) == QLatin1String("write")) {
            writeFailed.insert(match.captured(1));
        } else if (match.hasMatch() && writeFailed.contains(match.captured(1))) {
            continue;
        }
        lines.append(line);
    }
    return lines;
}

// "<n> bad sectors" or "<n> bad blocks" from the closing text of a run.
QString FoundUnits(const QStringList& texts) {
    static const QRegularExpression found(R"(Test completed with (\d+ bad \w+) found)");
    for (const QString& line : texts) {
        const auto match = found.match(line);
        if (match.hasMatch()) {
            return match.captured(1);
        }
    }
    return {};
}

struct DiagCase {
    const char* name;
    bool quick;  // Q-Test / qtest, else Start / diagnose
    bool blocks; // the options' unit: blocks (QuickTest 1) or sectors
    SimCardConfig card;
};

using Ranges = std::vector<quilvorn::testing::ByteRange>;

SimCardConfig BadCard(Ranges readErrors, Ranges writeErrors, Ranges corrupt) {
    SimCardConfig config;
    config.advertisedBytes = kMediumBytes;
    config.readErrors = std::move(readErrors);
    config.writeErrors = std::move(writeErrors);
    config.corrupt = std::move(corrupt);
    return config;
}

std::vector<DiagCase> DiagCases() {
    const std::uint64_t s = kSector;
    return {
        // The full test's pattern byte is drawn at random: only failed transfers, whose lines
        // do not name it.
        {"full test, read errors, by sectors", false, false,
         BadCard({{1000 * s, 1003 * s}, {9000 * s, 9001 * s}}, {}, {})},
        {"full test, read errors, by blocks", false, true,
         BadCard({{1000 * s, 1001 * s}, {12000 * s, 12001 * s}}, {}, {})},
        // The quick test's bytes are fixed: write errors and corrupt bytes too.
        {"quick test, every kind, by blocks", true, true,
         BadCard({{1000 * s, 1001 * s}}, {{12000 * s, 12001 * s}},
                 {{5000 * s + 9, 5000 * s + 10}})},
        {"quick test, every kind, by sectors", true, false,
         BadCard({{1000 * s, 1001 * s}}, {{12000 * s, 12001 * s}},
                 {{5000 * s + 9, 5000 * s + 10}})},
    };
}

} // namespace

class FrontEndsAgreeTest : public QObject {
    Q_OBJECT

private slots:
    void init() {
        const std::string why = deviceFixturesUnavailableReason();
        QUILVORN_QSKIP_UNLESS(why.empty(), why);
        std::filesystem::remove(quilvorn::testing::OptionsFile());
    }
    void cleanup() { quilvorn::gui::g_bBusy = 0; }

    void diagnosisSaysTheSameInBoth() {
        for (const DiagCase& c : DiagCases()) {
            QStringList windowLines;
            QString windowFound;
            {
                std::string why;
                auto card = SimulatedCard::create(c.card, &why);
                QUILVORN_QSKIP_UNLESS(card, why);
                TestOptions options;
                options.QuickTest = c.blocks ? 1 : 0;
                options.StopAtError = 0; // on after errors, up to the default limit
                quilvorn::testing::WriteOptions(options);
                SysfsTree tree({ReaderWith(card->devicePath(), kMediumBytes)});
                DiagnoseHarness h(tree.roots());
                (c.quick ? h.page->quickTestButton() : h.page->startButton())->click();
                QVERIFY2(h.waitIdle(), c.name);
                windowLines = RunLines(h.log());
                windowFound = FoundUnits(h.boxTexts());
            }

            std::string why;
            auto card = SimulatedCard::create(c.card, &why);
            QUILVORN_QSKIP_UNLESS(card, why);
            std::vector<std::string> args = {"--cycle-pause-ms",
                                             "0",
                                             c.quick ? "qtest" : "diagnose",
                                             card->devicePath(),
                                             c.blocks ? "--quick" : "--full",
                                             "--err-limit",
                                             std::to_string(quilvorn::engines::kErrLimitDefault),
                                             "--allow-fixed",
                                             "--yes"};
            const CliRun run = quilvorn::testing::runCli(args);
            const QStringList cliLog = CliLogLines(run.err);

            QVERIFY2(windowLines.size() > 4, c.name);
            QVERIFY2(windowLines.filter(QRegularExpression("^Error sector: ")).size() > 0, c.name);
            if (windowLines != RunLines(cliLog)) {
                qWarning().noquote() << c.name << "\nwindow:\n"
                                     << windowLines.join('\n') << "\ncli:\n"
                                     << QString::fromStdString(run.err);
            }
            QVERIFY2(windowLines == RunLines(cliLog), c.name);
            QVERIFY2(!windowFound.isEmpty(), c.name);
            QCOMPARE(FoundUnits(cliLog), windowFound);
        }
    }

    // The capacity check's verdict, on a card that is what it says and on one that wraps
    // around after a quarter of its size; the window's answers: check, and no format after.
    void capacityCheckGivesTheSameVerdict() {
        QTemporaryDir state; // the undo journals of both, in the default place
        QVERIFY(state.isValid());
        qputenv("XDG_STATE_HOME", state.path().toLocal8Bit());
        const std::uint64_t advertised = 64u << 20;
        for (const std::uint64_t real : {advertised, advertised / 4}) {
            SimCardConfig config;
            config.advertisedBytes = advertised;
            config.realBytes = real == advertised ? 0 : real;
            QString windowVerdict;
            {
                std::string why;
                auto card = SimulatedCard::create(config, &why);
                QUILVORN_QSKIP_UNLESS(card, why);
                SysfsTree tree({ReaderWith(card->devicePath(), advertised)});
                DiagnoseHarness h(tree.roots());
                h.prompt.answers = {PromptAnswer::Ok, PromptAnswer::No};
                h.page->capacityButton()->click();
                QVERIFY(h.waitIdle(120000));
                const QStringList verdicts =
                    h.log().filter(QRegularExpression("^(Genuine|Fake capacity|Damaged): "));
                QCOMPARE(verdicts.size(), 1);
                windowVerdict = verdicts.front();
            }
            QCOMPARE(windowVerdict.startsWith("Genuine: "), real == advertised);

            std::string why;
            auto card = SimulatedCard::create(config, &why);
            QUILVORN_QSKIP_UNLESS(card, why);
            const CliRun run = quilvorn::testing::runCli(
                {"fakecheck", card->devicePath(), "--allow-fixed", "--yes"});
            QVERIFY2(run.out.find(windowVerdict.toStdString() + "\n") != std::string::npos,
                     qPrintable(windowVerdict + "\n" + QString::fromStdString(run.out + run.err)));
        }
    }

    // A card whose size is neither whole cylinders nor whole MiB: both test every MiB it
    // advertises, the last one partial.
    void speedTestsTheSamePositions() {
        const std::uint64_t bytes = kMediumBytes + 1000 * kSector;
        SimCardConfig config;
        config.advertisedBytes = bytes;
        std::string why;
        auto card = SimulatedCard::create(config, &why);
        QUILVORN_QSKIP_UNLESS(card, why);
        SysfsTree tree({ReaderWith(card->devicePath(), bytes)});
        DiagnoseHarness h(tree.roots());
        auto* speed = static_cast<quilvorn::gui::CCardSpeedDlg*>(h.window->GetPage(1));
        QCOMPARE(speed->capacityMiB(), std::int64_t(9));

        const CliRun run = quilvorn::testing::runCli({"speed", card->devicePath(), "--direct"}, {},
                                                     CliSignalWhen{"Testing "});
        const std::string said =
            "Testing " + card->devicePath() + " (" + std::to_string(speed->capacityMiB()) + " MB)";
        QVERIFY2(run.err.find(said) != std::string::npos, run.err.c_str());
    }

    // The same card with direct access in both: the same lines from the start to the end, a
    // failure's code, card and place included, and the same refusal of a medium in use.
    void speedSaysTheSameInBoth() {
        struct SpeedCase {
            const char* name;
            Ranges readErrors;
            bool claimed; // another run holds the medium
        };
        const std::vector<SpeedCase> cases = {
            {"clean card", {}, false},
            {"read error in the full range test", {{5 * kMiB + 4096, 5 * kMiB + 8192}}, false},
            {"read error in the packet test", {{3 * kMiB, 3 * kMiB + 512}}, false},
            {"medium in use", {}, true},
        };
        for (const SpeedCase& c : cases) {
            std::string why;
            auto card = SimulatedCard::create(BadCard(c.readErrors, {}, {}), &why);
            QUILVORN_QSKIP_UNLESS(card, why);
            SysfsTree tree({ReaderWith(card->devicePath(), kMediumBytes)});
            DiagnoseHarness h(tree.roots());
            auto* speed = static_cast<quilvorn::gui::CCardSpeedDlg*>(h.window->GetPage(1));
            QVERIFY(QTest::qWaitFor([speed] { return !speed->capacityPending(); }, 20000));
            std::optional<quilvorn::storage::MediumClaim> claim;
            if (c.claimed) {
                auto held = quilvorn::storage::ClaimMedium(card->devicePath());
                QVERIFY2(held.has_value(), c.name);
                claim.emplace(std::move(*held));
            }
            speed->forceDirectBox()->click(); // nothing mounted: no question
            const int from = h.log().size();
            speed->startButton()->click();
            QVERIFY2(QTest::qWaitFor(
                         [speed] { return !speed->isStarting() && !speed->isRunning(); }, 120000),
                     c.name);
            // The window: its log after the start line, or the refusal's box.
            QStringList windowLines = h.log().mid(from + 1);
            if (c.claimed) {
                windowLines = h.boxTexts();
            }

            const std::string drive = h.window->GetSelectedDrive().toStdString();
            const CliRun run = quilvorn::testing::runCli({"speed", drive, "--direct"});
            // The command line: its lines after "Testing ...", or all of them for a refusal.
            QStringList cliLines;
            bool started = c.claimed;
            for (const std::string& line : quilvorn::testing::lines(run.err)) {
                if (started) {
                    cliLines << QString::fromStdString(line);
                }
                started = started || line.rfind("Testing ", 0) == 0;
            }
            QVERIFY2(!windowLines.isEmpty(), c.name);
            QVERIFY2(windowLines == cliLines,
                     qPrintable(QString(c.name) + "\nwindow:\n" + windowLines.join('\n') +
                                "\ncli:\n" + cliLines.join('\n')));
        }
    }
};

QTEST_MAIN(FrontEndsAgreeTest)
#include "front_ends_agree_test.moc"
