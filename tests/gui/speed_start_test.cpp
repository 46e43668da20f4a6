// The Speed page's Start checks and the "Force Direct Access" confirmation, through the real
// page and main window on fixture media: which box each case shows, with which buttons, and
// whether a test ran. Also the range chart of the selected medium before any test.

#include "charts/range_axis.h"
#include "engines/diag/diag_texts.h"
#include "gui/app_profile.h"
#include "gui/dialogs/format_dialog.h"
#include "gui/pages/speed/speed_texts.h"
#include "gui/resources/pictures.h"
#include "gui/widgets/chart_windows.h"
#include "gui/widgets/picture_button.h"
#include "speed_test_support.h"
#include "storage/medium_claim.h"
#include "storage/mounts.h"

#include <QCheckBox>
#include <QLineEdit>
#include <fstream>

using quilvorn::gui::PromptAnswer;
using quilvorn::gui::PromptButtons;
using quilvorn::gui::PromptIcon;
using quilvorn::testing::deviceFixturesUnavailableReason;
using quilvorn::testing::FakeBlockDevice;
using quilvorn::testing::kMiB;
using quilvorn::testing::LoopDevice;
using quilvorn::testing::MountedExt4;
using quilvorn::testing::ReaderWith;
using quilvorn::testing::SpeedHarness;
using quilvorn::testing::SysfsTree;
namespace text = quilvorn::gui::speed_text;

Q_DECLARE_METATYPE(QList<PromptAnswer>)

namespace {

// What the reader holds in a case.
enum class Medium {
    NoDrive,        // no reader listed at all
    EmptyReader,    // a reader without a card
    Blank,          // a card with nothing written on it
    UnmountedExt4,  // a card with a file system that is not mounted
    MountedExt4,    // a card with a mounted file system
    TestFileExists, // the same with a TMP.DAT of the user's in it
    ClaimedMounted, // a mounted card that another speed test claimed
};

constexpr std::uint64_t kCardBytes = 16 * kMiB;

// The media of one case, and the drive list that shows them.
struct Fixture {
    std::optional<LoopDevice> loop;
    std::unique_ptr<MountedExt4> ext4;
    std::unique_ptr<SysfsTree> tree;
    std::optional<quilvorn::storage::MediumClaim> claim;
    std::string why;
};

void Make(Medium medium, Fixture& f) {
    switch (medium) {
    case Medium::NoDrive:
        f.tree = std::make_unique<SysfsTree>(std::vector<FakeBlockDevice>{});
        return;
    case Medium::EmptyReader:
        f.tree = std::make_unique<SysfsTree>(std::vector<FakeBlockDevice>{
            {"sdb", "usb", true, 0, "Generic", "SD/MMC Reader", {}, {}}});
        return;
    case Medium::Blank:
        f.loop = LoopDevice::create(kCardBytes, &f.why);
        if (f.loop) {
            f.tree = std::make_unique<SysfsTree>(
                std::vector<FakeBlockDevice>{ReaderWith(f.loop->devicePath(), kCardBytes)});
        }
        return;
    case Medium::UnmountedExt4:
    case Medium::MountedExt4:
    case Medium::TestFileExists:
    case Medium::ClaimedMounted:
        f.ext4 = MountedExt4::create(kCardBytes, &f.why);
        if (!f.ext4) {
            return;
        }
        if (medium == Medium::UnmountedExt4) {
            f.ext4->unmount();
        }
        if (medium == Medium::TestFileExists) {
            std::ofstream(f.ext4->testFile()) << "mine";
        }
        if (medium == Medium::ClaimedMounted) {
            auto claim = quilvorn::storage::ClaimMedium(f.ext4->devicePath());
            if (claim) {
                f.claim.emplace(std::move(*claim));
            }
        }
        f.tree = std::make_unique<SysfsTree>(
            std::vector<FakeBlockDevice>{ReaderWith(f.ext4->devicePath(), kCardBytes)});
        return;
    }
}

} // namespace

class SpeedStartTest : public QObject {
    Q_OBJECT

private slots:
    void init() {
        const std::string why = deviceFixturesUnavailableReason();
        QUILVORN_QSKIP_UNLESS(why.empty(), why);
    }
    void cleanup() { quilvorn::gui::g_bBusy = 0; }

    void startChecks_data() {
        QTest::addColumn<int>("medium");
        QTest::addColumn<bool>("direct");
        QTest::addColumn<QList<PromptAnswer>>("answers");
        // The boxes shown, each as "caption|text" (an empty caption: a framework box), where a
        // text ending in "..." stands for any text it begins.
        QTest::addColumn<QStringList>("boxes");
        QTest::addColumn<bool>("formatOffered");
        QTest::addColumn<bool>("ran");
        // What a start that does not run logs.
        QTest::addColumn<QStringList>("logged");

        const QString framework = "|";
        const QString unformatted = QString("Probelm|") + text::kUnformatted;
        QTest::newRow("no drive") << int(Medium::NoDrive) << false << QList<PromptAnswer>{}
                                  << QStringList{framework + text::kNoReader} << false << false
                                  << QStringList{};
        QTest::newRow("no medium")
            << int(Medium::EmptyReader) << false << QList<PromptAnswer>{}
            << QStringList{framework + text::kNoCard} << false << false << QStringList{};
        QTest::newRow("unformatted, file mode, no format")
            << int(Medium::Blank) << false << QList<PromptAnswer>{PromptAnswer::No}
            << QStringList{unformatted} << false << false
            << QStringList{text::kFileTestNeedsFileSystem};
        QTest::newRow("unformatted, file mode, format offered")
            << int(Medium::Blank) << false << QList<PromptAnswer>{PromptAnswer::Yes}
            << QStringList{unformatted} << true << false
            << QStringList{text::kFileTestNeedsFileSystem};
        QTest::newRow("unformatted, direct mode")
            << int(Medium::Blank) << true << QList<PromptAnswer>{} << QStringList{} << false << true
            << QStringList{};
        QTest::newRow("file system not mounted, file mode")
            << int(Medium::UnmountedExt4) << false << QList<PromptAnswer>{}
            << QStringList{framework + "No file system of ..."} << false << false << QStringList{};
        QTest::newRow("the user's TMP.DAT, file mode")
            << int(Medium::TestFileExists) << false << QList<PromptAnswer>{}
            << QStringList{framework + "...already exists..."} << false << false << QStringList{};
        // One run per medium: refused before anything is asked.
        QTest::newRow("claimed by another test, file mode")
            << int(Medium::ClaimedMounted) << false << QList<PromptAnswer>{}
            << QStringList{framework + quilvorn::engines::diag_text::kMediumBusy} << false << false
            << QStringList{};
        QTest::newRow("mounted, unmounting declined")
            << int(Medium::MountedExt4) << false << QList<PromptAnswer>{PromptAnswer::No}
            << QStringList{framework + "The data packet test writes its test file in ..."} << false
            << false << QStringList{};
    }

    void startChecks() {
        QFETCH(int, medium);
        QFETCH(bool, direct);
        QFETCH(QList<PromptAnswer>, answers);
        QFETCH(QStringList, boxes);
        QFETCH(bool, formatOffered);
        QFETCH(bool, ran);
        QFETCH(QStringList, logged);
        Fixture f;
        Make(static_cast<Medium>(medium), f);
        QUILVORN_QSKIP_UNLESS(f.tree, f.why);
        SpeedHarness h(f.tree->roots());
        for (const PromptAnswer answer : answers) {
            h.prompt.answers.push_back(answer);
        }
        if (direct) {
            h.page->forceDirectBox()->click(); // a blank medium: no question
            QVERIFY(h.page->forceDirectBox()->isChecked());
        }
        bool formatShown = false;
        quilvorn::testing::OnNextModal<quilvorn::gui::FormatDialog>(
            [&](quilvorn::gui::FormatDialog& dialog) {
                formatShown = true;
                dialog.reject();
            },
            2000);
        const QStringList before = h.log();

        h.page->startButton()->click();
        QVERIFY(h.waitStarted());

        QCOMPARE(h.page->isRunning(), ran);
        QCOMPARE(quilvorn::gui::g_bBusy, ran ? 1 : 0);
        if (ran) {
            QCOMPARE(h.page->startButton()->text(), QString(text::kStop));
            QVERIFY(h.waitIdle());
            QCOMPARE(quilvorn::gui::g_bBusy, 0);
            QCOMPARE(std::int64_t(h.page->statistics().measuredMiB), h.page->capacityMiB());
        } else {
            QCOMPARE(h.log(), before + logged);
        }
        QCOMPARE(h.page->startButton()->text(), QString(text::kStart));
        QCOMPARE(formatShown, formatOffered);
        QCOMPARE(int(h.prompt.requests.size()), int(boxes.size()));
        for (int i = 0; i < boxes.size(); ++i) {
            const auto& request = h.prompt.requests[static_cast<std::size_t>(i)];
            const QString caption = boxes[i].section('|', 0, 0);
            QString expected = boxes[i].section('|', 1);
            if (caption.isEmpty()) {
                QCOMPARE(request.caption, quilvorn::gui::ProgramBaseName());
            } else {
                QCOMPARE(request.caption, caption);
                QCOMPARE(request.icon, PromptIcon::Warning);
                QCOMPARE(request.buttons, PromptButtons::YesNo);
            }
            const bool prefix = expected.endsWith("...") && !expected.startsWith("...");
            const bool inside = expected.startsWith("...") && expected.endsWith("...");
            expected.remove("...");
            if (prefix) {
                QVERIFY2(request.text.startsWith(expected), qPrintable(request.text));
            } else if (inside) {
                QVERIFY2(request.text.contains(expected), qPrintable(request.text));
            } else {
                QCOMPARE(request.text, expected);
            }
        }
        if (f.ext4 && medium == int(Medium::TestFileExists)) {
            std::ifstream file(f.ext4->testFile());
            std::string kept;
            file >> kept;
            QCOMPARE(kept, std::string("mine"));
        }
        if (f.ext4 && medium == int(Medium::MountedExt4)) {
            QCOMPARE(quilvorn::storage::MountedFilesystemsOf(f.ext4->devicePath()).size(),
                     std::size_t(1));
        }
    }

    // Ticking "Force Direct Access" asks first when the volume holds at least 1 MiB; No
    // unticks the box, and a start is then in file mode.
    void directConfirmation_data() {
        QTest::addColumn<bool>("used");
        QTest::addColumn<QList<PromptAnswer>>("answers");
        QTest::addColumn<bool>("asked");
        QTest::addColumn<bool>("ticked");
        QTest::newRow("used volume, Yes")
            << true << QList<PromptAnswer>{PromptAnswer::Yes} << true << true;
        QTest::newRow("used volume, No")
            << true << QList<PromptAnswer>{PromptAnswer::No} << true << false;
        QTest::newRow("blank medium") << false << QList<PromptAnswer>{} << false << true;
    }

    void directConfirmation() {
        QFETCH(bool, used);
        QFETCH(QList<PromptAnswer>, answers);
        QFETCH(bool, asked);
        QFETCH(bool, ticked);
        Fixture f;
        Make(used ? Medium::MountedExt4 : Medium::Blank, f);
        QUILVORN_QSKIP_UNLESS(f.tree, f.why);
        if (used) {
            // At least 1 MiB in use, whatever the file system keeps for itself.
            std::ofstream(f.ext4->mountPoint() / "photo.jpg") << std::string(2 * kMiB, 'x');
            ::sync();
        }
        SpeedHarness h(f.tree->roots());
        for (const PromptAnswer answer : answers) {
            h.prompt.answers.push_back(answer);
        }

        h.page->forceDirectBox()->click();

        QCOMPARE(h.page->forceDirectBox()->isChecked(), ticked);
        QCOMPARE(h.prompt.requests.size(), std::size_t(asked ? 1 : 0));
        if (asked) {
            const auto& request = h.prompt.requests.front();
            QCOMPARE(request.text, QString(text::kDirectWarning));
            QCOMPARE(request.caption, QString(text::kDirectCaption));
            QCOMPARE(request.icon, PromptIcon::Warning);
            QCOMPARE(request.buttons, PromptButtons::YesNo);
        }
        // Unticking asks nothing.
        const std::size_t boxes = h.prompt.requests.size();
        if (ticked) {
            h.page->forceDirectBox()->click();
            QVERIFY(!h.page->forceDirectBox()->isChecked());
            QCOMPARE(h.prompt.requests.size(), boxes);
        }
    }

    // Before any test the range chart spans the selected medium as it advertises itself (16 MiB
    // here, whole cylinders or not), one point per MiB, with
    // the red dashed line at its middle and the blue dashed one at 8 MB/s; the title is the
    // default.
    void rangeChartOfTheSelectedMedium() {
        Fixture f;
        Make(Medium::Blank, f);
        QUILVORN_QSKIP_UNLESS(f.tree, f.why);
        SpeedHarness h(f.tree->roots());
        const auto& chart = h.page->rangeChart()->chart();
        QCOMPARE(h.page->capacityMiB(), std::int64_t(16));
        QCOMPARE(chart.curvePoints(0).size(), std::size_t(16));
        QCOMPARE(chart.xAxis().maximum(), 16.0);
        QCOMPARE(chart.xAxis().marker(0)->value, 8.0);
        QCOMPARE(chart.xAxis().marker(0)->colour, quilvorn::charts::kColourRed);
        QCOMPARE(chart.xAxis().marker(0)->penStyle, quilvorn::charts::kPenDash);
        QCOMPARE(chart.yAxis().marker(0)->value, 8.0);
        QCOMPARE(chart.yAxis().marker(0)->colour, quilvorn::charts::kColourBlue);
        QCOMPARE(h.page->titleEdit()->text(), QString("Default Card"));
        QCOMPARE(h.page->startButton()->pictureId(), quilvorn::gui::kPictureStart);
        QCOMPARE(h.page->exportButton()->pictureId(), quilvorn::gui::kPictureExport);
    }
};

QTEST_MAIN(SpeedStartTest)
#include "speed_start_test.moc"
