// The one owner of a diagnosis below the front ends: the lines it says from its start to its
// end, and a stop that is the run's own, which no other start or run can take back.

#include "diag_test_support.h"
#include "engines/diag/capacity_run.h"
#include "engines/diag/diag_operation.h"
#include "engines/diag/diag_texts.h"
#include "engines/fake/fake_texts.h"
#include "speed_test_media.h"

#include <gtest/gtest.h>
#include <mutex>

namespace quilvorn::testing {
namespace {

using namespace engines;
namespace text = diag_text;

constexpr std::uint64_t kImageBytes = 9 * kMiB; // one whole cylinder and some

class Answers final : public DiagStartQuestions {
public:
    explicit Answers(bool yes) : m_yes(yes) {}
    bool confirmErase(const std::vector<storage::MountedFilesystem>&) override { return m_yes; }
    bool offerFormat() override { return false; }

private:
    bool m_yes;
};

// Keeps what the operation said; the run's lines come on its own thread.
class SaidLines final : public DiagOperationSink {
public:
    void onLine(const DiagLine& line) override {
        std::lock_guard lock(m_mutex);
        m_lines.push_back(line);
    }
    std::vector<DiagLine> lines() {
        std::lock_guard lock(m_mutex);
        return m_lines;
    }

private:
    std::mutex m_mutex;
    std::vector<DiagLine> m_lines;
};

DiagStartRequest Request(const std::string& device, bool quick) {
    DiagStartRequest request;
    request.device = device;
    request.quick = quick;
    request.fill = 0x5A;
    request.timing.probe.stepDelayMs = 0;
    request.timing.cyclePauseMs = 0;
    return request;
}

TestOptions BySectors() {
    TestOptions options;
    options.QuickTest = 0;
    return options;
}

// A start that ended before its run says why, the same for every front end; the box is only
// the window's.
TEST(DiagOperation, StartsThatEndSayWhy) {
    struct Case {
        const char* name;
        bool image; // else a path with nothing there
        bool quick;
        bool yes;
        DiagStartStatus expected;
        std::vector<DiagLine> lines;
        std::string box;
    };
    const std::vector<Case> cases = {
        {"no medium, no format",
         false,
         false,
         true,
         DiagStartStatus::NoGeometry,
         {{DiagLineKind::Error, text::kNoTotalSectors}},
         text::kNoTotalSectorsBox},
        {"full test declined",
         true,
         false,
         false,
         DiagStartStatus::Declined,
         {{DiagLineKind::Warning, text::kTestingAborted}},
         ""},
        // Asked for in one step: a No is the end, said by nobody.
        {"quick test declined", true, true, false, DiagStartStatus::Declined, {}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<ImageFile> image;
        if (c.image) {
            image.emplace(kImageBytes);
        }
        SaidLines said;
        DiagOperation op(Request(image ? image->path() : "/nonexistent/quilvorn-medium", c.quick),
                         BySectors(), said);
        Answers answers(c.yes);

        EXPECT_EQ(op.begin(answers), c.expected);

        EXPECT_EQ(said.lines(), c.lines);
        EXPECT_EQ(op.refusal(c.expected).box, c.box);
        EXPECT_EQ(op.device(), nullptr);
    }
}

// From the probe to the end, the lines both front ends show; the outcome is clean.
TEST(DiagOperation, ACleanRunSaysItsLinesInOrder) {
    ImageFile image(kImageBytes);
    SaidLines said;
    DiagOperation op(Request(image.path(), false), BySectors(), said);
    Answers yes(true);
    ASSERT_EQ(op.begin(yes), DiagStartStatus::Ready);
    op.prepareRun();
    const DiagOutcome& outcome = op.run();

    const std::vector<DiagLine> expected = {
        {DiagLineKind::Info, text::kProbing},
        {DiagLineKind::Info, FormatAddressableSize(kImageBytes)},
        {DiagLineKind::Info, text::kTestStarted},
        {DiagLineKind::Info, text::kTestFinished},
    };
    EXPECT_EQ(said.lines(), expected);
    EXPECT_EQ(outcome.end, DiagEnd::Finished);
    EXPECT_TRUE(outcome.clean());
    EXPECT_TRUE(DiagClosingLines(outcome).empty());
}

// A start abandoned while it waits (here between its probe and its open) may end late: its
// finish clears its own stop. A newer run, stopped meanwhile, still stops.
TEST(DiagOperation, AnAbandonedStartNeverTakesBackANewerRunsStop) {
    ImageFile abandonedImage(kImageBytes);
    ImageFile runImage(kImageBytes);
    SaidLines abandonedLines;
    SaidLines runLines;
    DiagOperation abandoned(Request(abandonedImage.path(), true), BySectors(), abandonedLines);
    DiagOperation newer(Request(runImage.path(), true), BySectors(), runLines);

    const DiagStartLook seen = abandoned.look();
    ASSERT_FALSE(seen.end);
    ASSERT_EQ(abandoned.clear(), DiagStartStatus::Probing);
    abandoned.awaitProbe(); // the user pressed Stop here: the open below comes late

    Answers yes(true);
    ASSERT_EQ(newer.begin(yes), DiagStartStatus::Ready);
    newer.prepareRun();
    newer.requestStop(); // Stop on the newer run, before its first unit

    EXPECT_EQ(abandoned.finish(), DiagStartStatus::Ready); // the late step of the old start
    const DiagEnd end = newer.run().end;

    EXPECT_EQ(end, DiagEnd::Aborted);
    EXPECT_TRUE(newer.stopRequested());
    EXPECT_FALSE(abandoned.stopRequested());
    EXPECT_EQ(runLines.lines().back(), (DiagLine{DiagLineKind::Info, text::kTestAborted}));
}

// A capacity check stopped before its first place: said as stopped by the user, or as ended by
// a card that stopped answering, in the same words for every front end.
TEST(CapacityRun, AStoppedCheckSaysWhoStoppedIt) {
    for (const bool silent : {false, true}) {
        SCOPED_TRACE(silent ? "silent card" : "user");
        ImageFile image(kImageBytes);
        SaidLines said;
        DiagOperation start(
            [&] {
                DiagStartRequest request = Request(image.path(), true);
                request.capacityCheck = true;
                return request;
            }(),
            BySectors(), said);
        Answers yes(true);
        ASSERT_EQ(start.begin(yes), DiagStartStatus::Ready);
        CapacityRunRequest request;
        request.device = start.device();
        request.devicePath = image.path();
        CapacityRun check(request, said);
        if (silent) {
            check.stopForSilence();
        } else {
            check.requestStop();
        }

        const FakeCheckReport& report = check.run();

        ASSERT_EQ(report.end, FakeCheckEnd::Stopped);
        EXPECT_FALSE(report.judged);
        const std::vector<DiagLine> closing = check.closingLines();
        ASSERT_FALSE(closing.empty());
        EXPECT_EQ(closing.back(), (DiagLine{silent ? DiagLineKind::Error : DiagLineKind::Info,
                                            DescribeCheckStopped(silent, report.restoredPlaces)}));
        ASSERT_FALSE(said.lines().empty());
        EXPECT_EQ(said.lines().front().text, "Checking the capacity of " + image.path() + " (" +
                                                 FormatBytes(kImageBytes) + ").");
    }
}

} // namespace
} // namespace quilvorn::testing
