/*
 * Formats scratch media with FormatMedium and lets outside tools judge the result: blkid reads
 * back type and label, and fsck checks the structure. The media are loop devices, or sparse image
 * files where no block device is needed; tests that need a loop device are skipped with the reason
 * where none can be made. Other tests cover refused labels, bad targets, a missing tool and a
 * failing mkfs, each with the outcome and error text the caller sees.
 */
#include "loop_options.h"
#include "run_tool.h"
#include "storage/format.h"
#include "storage/mounts.h"
#include "storage/units.h"

#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

namespace quilvorn::storage {
namespace {

namespace fs = std::filesystem;
using testing::LoopDevice;

// Asks for a single tag and returns its bare value. The exit code is not looked at; callers
// compare the returned text.
std::string blkidValue(const std::string& device, const std::string& tag) {
    // -p reads the medium itself, not blkid's cache.
    auto run = testing::runTool({"blkid", "-p", "-o", "value", "-s", tag, device});
    // blkid ends the value with a newline, and "vfat\n" would not equal the "vfat" a case expects.
    while (!run.output.empty() && run.output.back() == '\n') {
        run.output.pop_back();
    }
    return run.output;
}

// The label is both what the format is asked for and what blkid must read back. The fsck command
// lacks its last argument, the device, which is known only once the test has made its loop device.
struct FormatCase {
    const char* what;
    FilesystemKind kind;
    std::string label;
    std::string blkidType;
    std::vector<std::string> fsck;
};

// Cases print as their name, so test names carry no raw bytes.
void PrintTo(const FormatCase& c, std::ostream* os) {
    *os << c.what;
}

class FormatLoopTest : public ::testing::TestWithParam<FormatCase> {};

TEST_P(FormatLoopTest, WritesAFileSystemThatFsckAccepts) {
    const auto& c = GetParam();
    std::string whyNot;
    auto loop = LoopDevice::create(64 * kMiB, &whyNot);
    QUILVORN_SKIP_UNLESS(loop, whyNot);

    // Preset so that a success which leaves the caller's string alone fails the check below.
    std::string errorText = "stale";
    ASSERT_EQ(FormatMedium({loop->devicePath(), c.kind, c.label}, &errorText), FormatOutcome::Done)
        << errorText;
    EXPECT_EQ(errorText, "");
    EXPECT_EQ(blkidValue(loop->devicePath(), "TYPE"), c.blkidType);
    EXPECT_EQ(blkidValue(loop->devicePath(), "LABEL"), c.label);
    // The program's own probe has to agree with blkid about the new file system.
    EXPECT_TRUE(HasFilesystem(loop->devicePath()));
    // A copy, since the parameter is const and shared, and the device path must be added at the
    // end.
    auto fsck = c.fsck;
    fsck.push_back(loop->devicePath());
    const auto check = testing::runTool(fsck);
    // With -n the checker changes nothing on the medium, so exit code 0 means it found the file
    // system sound as written, not after a repair.
    EXPECT_EQ(check.exitCode, 0) << check.output;
}

// The what strings serve as test names unchanged, so they must hold only letters and digits. "Card
// 11 ch." is exactly 11 characters, the longest label allowed, and has a dot, which exFAT takes
// and FAT32 refuses.
INSTANTIATE_TEST_SUITE_P(
    Kinds, FormatLoopTest,
    ::testing::Values(
        FormatCase{"Fat32Labelled", FilesystemKind::Fat32, "QUILVORN", "vfat", {"fsck.vfat", "-n"}},
        FormatCase{"Fat32Unlabelled", FilesystemKind::Fat32, "", "vfat", {"fsck.vfat", "-n"}},
        FormatCase{
            "ExFatLabelled", FilesystemKind::ExFat, "Card 11 ch.", "exfat", {"fsck.exfat", "-n"}},
        FormatCase{"ExFatUnlabelled", FilesystemKind::ExFat, "", "exfat", {"fsck.exfat", "-n"}}),
    [](const ::testing::TestParamInfo<FormatCase>& param) { return param.param.what; });

// The device holds a mounted ext4 when the format starts, and mkfs will not write to a device in
// use. Reading back "exfat" afterwards shows that the old file system was really replaced.
TEST(FormatTest, UnmountsTheMediumFirst) {
    std::string whyNot;
    auto loop = LoopDevice::create(64 * kMiB, &whyNot);
    QUILVORN_SKIP_UNLESS(loop, whyNot);
    ASSERT_EQ(testing::runTool({"mkfs.ext4", "-q", "-F", loop->devicePath()}).exitCode, 0);
    std::string dir = "/tmp/quilvorn-format-XXXXXX";
    // mkdtemp writes the final name over the XXXXXX, so it needs the string's own writable buffer.
    ASSERT_NE(::mkdtemp(dir.data()), nullptr);
    ASSERT_EQ(::mount(loop->devicePath().c_str(), dir.c_str(), "ext4", 0, nullptr), 0);

    std::string errorText;
    // The outcome is kept and checked only after the cleanup; an ASSERT here would return with the
    // directory still mounted.
    const auto outcome = FormatMedium({loop->devicePath(), FilesystemKind::ExFat, ""}, &errorText);
    ::umount2(dir.c_str(), MNT_DETACH); // in case the format did not get that far
    ::rmdir(dir.c_str());
    ASSERT_EQ(outcome, FormatOutcome::Done) << errorText;
    EXPECT_EQ(blkidValue(loop->devicePath(), "TYPE"), "exfat");
}

// ValidateVolumeLabel returns a value only for a refused label. Both kinds stop at 11, but exFAT
// counts characters, not bytes: eleven two-byte characters pass although they take 22 bytes. FAT32
// also refuses non-ASCII text, "*" and ".", yet accepts lower case.
TEST(FormatTest, LabelsTheFileSystemCannotHoldAreRefused) {
    struct Case {
        FilesystemKind kind;
        std::string label;
        bool ok;
    };
    const std::vector<Case> cases = {
        {FilesystemKind::Fat32, "ELEVENCHARS", true},
        {FilesystemKind::Fat32, "TWELVE CHARS", false},
        {FilesystemKind::Fat32, "lower case", true},
        {FilesystemKind::Fat32, "A*B", false},
        {FilesystemKind::Fat32, "A.B", false},
        {FilesystemKind::Fat32, "K\xc3\xa4se", false}, // not ASCII
        {FilesystemKind::Fat32, "TAB\tHERE", false},
        {FilesystemKind::ExFat, "Eleven char", true},
        {FilesystemKind::ExFat, "Twelve chars", false},
        {FilesystemKind::ExFat, "K\xc3\xa4se und Brot", false}, // 14 characters
        {FilesystemKind::ExFat,
         "\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4"
         "\xc3\xa4\xc3\xa4\xc3\xa4",
         true}, // eleven two-byte characters
        {FilesystemKind::ExFat, "NEW\nLINE", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(!ValidateVolumeLabel(c.kind, c.label).has_value(), c.ok) << c.label;
    }

    // FormatMedium refuses them before it touches the medium.
    std::string name = "/tmp/quilvorn-image-XXXXXX";
    const int fd = ::mkstemp(name.data());
    ASSERT_GE(fd, 0);
    // 64 MiB is enough for FAT32, so the label is the only reason left for a refusal.
    ASSERT_EQ(::ftruncate(fd, 64 * kMiB), 0);
    ::close(fd);
    std::string errorText;
    EXPECT_EQ(FormatMedium({name, FilesystemKind::Fat32, "TWELVE CHARS"}, &errorText),
              FormatOutcome::CannotFormat);
    // The message has to name the limit, so the user knows how far to shorten the label.
    EXPECT_NE(errorText.find("11"), std::string::npos) << errorText;
    EXPECT_FALSE(HasFilesystem(name));
    ::unlink(name.c_str());
}

// Separates the two kinds of failure: CannotFormat when no mkfs was started, DoneWithErrors when
// mkfs ran and failed.
TEST(FormatTest, OutcomesForMissingToolsBadTargetsAndFailingMkfs) {
    std::string image = "/tmp/quilvorn-image-XXXXXX";
    const int fd = ::mkstemp(image.data());
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, 100 * 1024), 0); // too small for exFAT's alignment
    ::close(fd);
    // An existing directory without any tools makes the lookup fail even on a machine that has
    // mkfs.exfat installed. That case uses the image as its target, so the path cannot be what is
    // refused.
    std::string emptyDir = "/tmp/quilvorn-tools-XXXXXX";
    ASSERT_NE(::mkdtemp(emptyDir.data()), nullptr);

    struct Case {
        const char* what;
        FormatRequest request;
        fs::path toolDirectory;
        FormatOutcome outcome;
        std::string textHas;
    };
    const std::vector<Case> cases = {
        {"no such device",
         {"/nonexistent/quilvorn", FilesystemKind::Fat32, ""},
         {},
         FormatOutcome::CannotFormat,
         "No such file"},
        {"character device",
         {"/dev/null", FilesystemKind::Fat32, ""},
         {},
         FormatOutcome::CannotFormat,
         "Block device required"},
        {"directory",
         {"/tmp", FilesystemKind::ExFat, ""},
         {},
         FormatOutcome::CannotFormat,
         "Block device required"},
        {"empty path", {"", FilesystemKind::ExFat, ""}, {}, FormatOutcome::CannotFormat, ""},
        {"tool missing",
         {image, FilesystemKind::ExFat, ""},
         emptyDir,
         FormatOutcome::CannotFormat,
         "mkfs.exfat was not found"},
        {"mkfs fails",
         {image, FilesystemKind::ExFat, ""},
         {},
         FormatOutcome::DoneWithErrors,
         "too big"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string errorText;
        EXPECT_EQ(FormatMedium(c.request, &errorText, c.toolDirectory), c.outcome);
        // Only a part of the text is compared, so the wording around it may change.
        EXPECT_NE(errorText.find(c.textHas), std::string::npos) << errorText;
        // The error text is optional: without a place to put it, the outcome must stay the same.
        EXPECT_EQ(FormatMedium(c.request, nullptr, c.toolDirectory), c.outcome);
    }
    ::unlink(image.c_str());
    ::rmdir(emptyDir.c_str());
}

// A regular file needs no loop device, so this runs without a skip. The call also leaves out the
// error text and the tool directory, relying on their defaults.
TEST(FormatTest, ImageFileTakesAFileSystemToo) {
    std::string image = "/tmp/quilvorn-image-XXXXXX";
    const int fd = ::mkstemp(image.data());
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, 64 * kMiB), 0);
    ::close(fd);
    EXPECT_EQ(FormatMedium({image, FilesystemKind::Fat32, "IMG"}), FormatOutcome::Done);
    EXPECT_EQ(blkidValue(image, "TYPE"), "vfat");
    ::unlink(image.c_str());
}

} // namespace
} // namespace quilvorn::storage
