// The speed test's start and end as both front ends take them from the engine: the start's
// checks on image files and nodes that are no medium, its questions and answers, and the lines
// that say how a test ended, on fixed and on generated cases.

#include "engines/diag/diag_texts.h"
#include "engines/speed/speed_end.h"
#include "engines/speed/speed_start.h"
#include "storage/raw_device.h"

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <optional>
#include <random>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace quilvorn::engines {
namespace {

namespace fs = std::filesystem;

class SpeedStartTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_dir = fs::temp_directory_path() / ("quilvorn-speed-start-" + std::to_string(::getpid()));
        fs::create_directories(m_dir);
    }
    void TearDown() override { fs::remove_all(m_dir); }

    // An image of bytes zero bytes: no file system on it.
    std::string image(const std::string& name, std::uint64_t bytes) const {
        const fs::path path = m_dir / name;
        std::ofstream(path, std::ios::binary).close();
        fs::resize_file(path, bytes);
        return path.string();
    }

    fs::path m_dir;
};

// What look() says of a node: the end it comes to, or the question it asks, and the text the
// front ends show for an end.
TEST_F(SpeedStartTest, LookEndsOrAsks) {
    struct Case {
        const char* name;
        std::string device;
        bool direct;
        std::optional<SpeedStartStatus> end;
        SpeedStartQuestion question;
        std::string text; // for an end; "" when none is said
    };
    const std::string fifo = (m_dir / "fifo").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string missing = (m_dir / "missing").string();
    const std::string blank = image("blank.img", 4u << 20);
    const std::vector<Case> cases = {
        {"a directory", m_dir.string(), true, SpeedStartStatus::NotAMedium,
         SpeedStartQuestion::None,
         m_dir.string() + " is neither a block device nor a disk image file."},
        // Its open would wait for a writer: refused without opening it.
        {"a FIFO", fifo, true, SpeedStartStatus::NotAMedium, SpeedStartQuestion::None,
         fifo + " is neither a block device nor a disk image file."},
        {"nothing there", missing, true, SpeedStartStatus::NotAMedium, SpeedStartQuestion::None,
         "Cannot open " + missing + ": No such file or directory"},
        {"a reader without a card", image("empty.img", 0), true, SpeedStartStatus::NoCard,
         SpeedStartQuestion::None, kSpeedNoCard},
        {"blank, direct access", blank, true, std::nullopt, SpeedStartQuestion::None, ""},
        // No file system at all: a format is offered, nothing is erased without it.
        {"blank, file mode", blank, false, std::nullopt, SpeedStartQuestion::OfferFormat, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SpeedStart start(c.device, c.direct);
        const SpeedStartLook seen = start.look();
        EXPECT_EQ(seen.end, c.end);
        EXPECT_EQ(seen.question, c.question);
        if (seen.end) {
            EXPECT_EQ(start.endText(*seen.end), c.text);
        }
    }
}

// One run per medium: a medium that another run holds for writing is refused before anything
// is asked, in the words the Diagnose start uses.
TEST_F(SpeedStartTest, AHeldMediumIsBusy) {
    const std::string device = image("held.img", 2u << 20);
    auto held = storage::RawDevice::open(device, storage::AccessMode::ReadWrite);
    ASSERT_TRUE(held.has_value());
    SpeedStart start(device, true);
    const SpeedStartLook seen = start.look();
    ASSERT_EQ(seen.end, SpeedStartStatus::Busy);
    EXPECT_EQ(start.endText(SpeedStartStatus::Busy), diag_text::kMediumBusy);
}

// The range covers every byte the medium advertises, the last MiB partial; with nothing
// mounted the start needs no unmount and is ready, and the params get the device, the mode and
// the range.
TEST_F(SpeedStartTest, AReadyStartFillsTheParams) {
    const std::uint64_t bytes = (3u << 20) + 512;
    const std::string device = image("odd.img", bytes);
    SpeedStart start(device, true);
    ASSERT_EQ(start.look().end, std::nullopt);
    EXPECT_EQ(start.range().bytes, bytes);
    EXPECT_EQ(start.range().positions, 4u);
    EXPECT_EQ(start.clear(), SpeedStartStatus::Ready);
    EXPECT_TRUE(start.clearance().unmounted.empty());
    SpeedTestParams params;
    start.fill(params);
    EXPECT_EQ(params.drive, device);
    EXPECT_EQ(params.direct, 1);
    EXPECT_EQ(params.rangeBytes, bytes);
    EXPECT_EQ(params.rangeCount, 4u);
}

TEST(SpeedStartAnswers, EachQuestionsAnswer) {
    struct Case {
        SpeedStartQuestion question;
        bool yes;
        std::optional<SpeedStartStatus> end;
    };
    const Case cases[] = {
        {SpeedStartQuestion::None, true, std::nullopt},
        {SpeedStartQuestion::OfferFormat, true, SpeedStartStatus::FormatChosen},
        {SpeedStartQuestion::OfferFormat, false, SpeedStartStatus::Declined},
        {SpeedStartQuestion::ConfirmUnmount, true, std::nullopt},
        {SpeedStartQuestion::ConfirmUnmount, false, SpeedStartStatus::Declined},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(SpeedStartAnswered(c.question, c.yes), c.end)
            << static_cast<int>(c.question) << " " << c.yes;
    }
}

std::vector<std::string> Texts(const std::vector<SpeedEndLine>& lines) {
    std::vector<std::string> texts;
    for (const auto& line : lines) {
        texts.push_back(line.text);
    }
    return texts;
}

TEST(SpeedEnd, LinesSayHowTheTestEnded) {
    SpeedFailurePlace range;
    range.phase = SpeedFailurePlace::Phase::Range;
    range.positionMiB = 5;
    range.direction = PassDirection::Read;
    const std::string place = "Failed " + DescribeSpeedFailurePlace(range) + ".";
    struct Case {
        const char* name;
        std::uint32_t code;
        bool stopped;
        bool silent;
        SpeedFailurePlace failedAt;
        std::vector<std::string> texts;
    };
    const std::vector<Case> cases = {
        {"whole", 0, false, false, {}, {kSpeedFinished}},
        {"stopped", 0, true, false, {}, {kSpeedStoppedPartial}},
        {"silent card", 0, true, true, {}, {kSpeedCardSilentEnd}},
        {"failed read",
         EIO,
         false,
         false,
         range,
         {"Error occurred while testing, code 5 (/dev/sdx: Input/output error).", place}},
        // An open refused with EPERM finished nothing either.
        {"refused open",
         1,
         false,
         false,
         {},
         {"Error occurred while testing, code 1 (/dev/sdx: Operation not permitted)."}},
        {"failed, then silent",
         EIO,
         true,
         true,
         range,
         {"Error occurred while testing, code 5 (/dev/sdx: Input/output error).", place,
          kSpeedCardSilentEnd}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Texts(SpeedEndLines(c.code, c.stopped, c.silent, "/dev/sdx", c.failedAt)),
                  c.texts)
            << c.name;
    }
}

// Drawn at random: a clean "finished" only for a whole test, and an error line whenever the
// test failed or its card went silent; a stop alone is a warning, never a clean end.
TEST(SpeedEnd, GeneratedEndsNeverClaimAResultNotMeasured) {
    const auto seed = std::random_device{}();
    std::mt19937 random(seed);
    const std::uint32_t codes[] = {0, 0, 1, EIO, ENOMEDIUM, kSpeedDoneCannotOpenDevice, EBUSY};
    for (int i = 0; i < 200; ++i) {
        const std::uint32_t code = codes[random() % std::size(codes)];
        const bool stopped = random() % 2 == 0;
        const bool silent = random() % 3 == 0;
        SCOPED_TRACE("seed " + std::to_string(seed) + ", code " + std::to_string(code) +
                     (stopped ? ", stopped" : "") + (silent ? ", silent" : ""));
        const auto lines = SpeedEndLines(code, stopped, silent, "/dev/sdx", {});
        ASSERT_FALSE(lines.empty());
        bool finished = false;
        bool error = false;
        for (const auto& line : lines) {
            finished = finished || line.text == kSpeedFinished;
            error = error || line.kind == SpeedEndLine::Kind::Error;
        }
        EXPECT_EQ(finished, SpeedResultsWhole(code, stopped, silent));
        EXPECT_EQ(error, code != 0 || silent);
    }
}

} // namespace
} // namespace quilvorn::engines
