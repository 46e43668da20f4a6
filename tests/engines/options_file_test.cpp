/*
 * Checks how options are saved to and loaded from a text file, by comparing the raw bytes on disk
 * and the options field by field. The fixture gives a test a fresh directory and a path in it
 * where nothing stands yet; the test saves, writes text or puts another kind of file there, then
 * loads. A load returns true when it has read a file and false when it fell back to the defaults.
 * The last test uses the default places and points XDG_CONFIG_HOME to a scratch directory while it
 * runs.
 */
#include "engines/options/test_options.h"
#include "engines/options/test_patterns.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <sstream>
#include <sys/stat.h>

namespace quilvorn::testing {
namespace {

using engines::TestOptions;
namespace fs = std::filesystem;

class OptionsFile : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps parallel runs apart, the test name keeps the tests of one run
        // apart. A parameterised test has a slash in its name, as in ReadsByTheFileRules/Empty, so
        // the path gains a level and needs create_directories below.
        m_dir = fs::temp_directory_path() /
                ("quilvorn-options-" + std::to_string(::getpid()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(m_dir);
        fs::create_directories(m_dir);
        path = m_dir / "OPTIONS.INI";
    }
    void TearDown() override { fs::remove_all(m_dir); }

    // Binary mode keeps \r\n and a lone \n as given. The temporary stream closes at the end of the
    // statement, so the text is in the file before the caller loads it.
    void write(const std::string& text) { std::ofstream(path, std::ios::binary) << text; }
    std::string read() {
        std::ifstream in(path, std::ios::binary);
        std::stringstream all;
        all << in.rdbuf();
        return all.str();
    }

    fs::path path;

private:
    fs::path m_dir;
};

const char* const kDefaultFile = "FormatAfterDone=FALSE\r\nQuickTest=TRUE\r\nReadOnly=FALSE\r\n"
                                 "StopAtError=TRUE\r\nVerify=TRUE\r\nWriteOnly=FALSE\r\n"
                                 "FormatType=FAT16\r\nErrLimit=50\r\n";

// A field added to TestOptions must be added here too, or the tests built on this comparison pass
// while that field is wrong.
bool same(const TestOptions& a, const TestOptions& b) {
    return a.QuickTest == b.QuickTest && a.ReadOnly == b.ReadOnly && a.WriteOnly == b.WriteOnly &&
           a.Verify == b.Verify && a.StopAtError == b.StopAtError &&
           a.FormatAfterDone == b.FormatAfterDone && a.FormatType == b.FormatType &&
           a.ErrLimit == b.ErrLimit;
}

TEST_F(OptionsFile, FirstStartCreatesTheDefaultFile) {
    TestOptions options;
    // Both values differ from the defaults (TRUE and 50), so the comparison below shows that the
    // load resets what the caller had set.
    options.QuickTest = 0;
    options.ErrLimit = 9;

    EXPECT_FALSE(engines::LoadOptions(options, path));
    EXPECT_TRUE(same(options, TestOptions{}));
    EXPECT_EQ(read(), kDefaultFile);
}

// Something at the name that is no regular file is not read (a FIFO would block the start-up
// for ever) and stays as it is; the options are the defaults.
TEST_F(OptionsFile, NoRegularFileGivesTheDefaultsAndStays) {
    for (const char* kind : {"fifo", "directory"}) {
        SCOPED_TRACE(kind);
        if (std::string(kind) == "fifo") {
            ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
        } else {
            fs::create_directory(path);
        }
        TestOptions options;
        options.ErrLimit = 9;

        EXPECT_FALSE(engines::LoadOptions(options, path));

        EXPECT_TRUE(same(options, TestOptions{}));
        EXPECT_EQ(fs::is_fifo(path), std::string(kind) == "fifo");
        EXPECT_EQ(fs::is_directory(path), std::string(kind) == "directory");
        fs::remove(path);
    }
}

TEST_F(OptionsFile, SaveWritesTheEightLinesAndLoadReadsThemBack) {
    // Each value differs from its default, so a line dropped on saving or ignored on loading can't
    // hide behind the default. ErrLimit 100 is the highest value the reader accepts.
    TestOptions options;
    options.QuickTest = 0;
    options.ReadOnly = 1;
    options.WriteOnly = 1;
    options.Verify = 0;
    options.StopAtError = 0;
    options.FormatAfterDone = 1;
    options.FormatType = 1;
    options.ErrLimit = 100;
    ASSERT_TRUE(engines::SaveOptions(options, path));
    EXPECT_EQ(read(), "FormatAfterDone=TRUE\r\nQuickTest=FALSE\r\nReadOnly=TRUE\r\n"
                      "StopAtError=FALSE\r\nVerify=FALSE\r\nWriteOnly=TRUE\r\n"
                      "FormatType=FAT32\r\nErrLimit=100\r\n");

    TestOptions loaded;
    EXPECT_TRUE(engines::LoadOptions(loaded, path));
    EXPECT_TRUE(same(loaded, options));
}

TEST_F(OptionsFile, ShorterContentLeavesNoRemainsAndNoTemporaryFile) {
    TestOptions options;
    options.QuickTest = 0; // "FALSE" everywhere makes the longest file
    options.Verify = 0;
    options.StopAtError = 0;
    options.ErrLimit = 100;
    ASSERT_TRUE(engines::SaveOptions(options, path));
    // The second text is four bytes shorter: three flags go from FALSE to TRUE and 100 becomes 50.
    // Writing over the old file without cutting it would leave four old bytes at the end.
    ASSERT_TRUE(engines::SaveOptions(TestOptions{}, path));
    EXPECT_EQ(read(), kDefaultFile);
    EXPECT_EQ(std::distance(fs::directory_iterator(path.parent_path()), fs::directory_iterator{}),
              1);
}

// Saved as root into a user's folder (sudo -E), links planted there lead nowhere: not one at
// the name a save beside the file might use, not one at the file itself (it is replaced).
TEST_F(OptionsFile, PlantedLinksAreNeverFollowed) {
    const fs::path victim = path.parent_path() / "victim";
    std::ofstream(victim) << "precious";
    fs::path planted = path;
    planted += ".tmp." + std::to_string(::getpid());
    fs::create_symlink(victim, planted);
    fs::create_symlink(victim, path);

    ASSERT_TRUE(engines::SaveOptions(TestOptions{}, path));

    std::ifstream in(victim);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "precious");
    // symlink_status looks at the name itself. A plain is_regular_file(path) would follow a link
    // to victim and be true with the link still there.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(path)));
    EXPECT_EQ(read(), kDefaultFile);
}

TEST_F(OptionsFile, UnwritableDirectoryIsNotReported) {
    // The missing parent of a path given by the caller isn't created, so the save returns false.
    // The load returns the same false as on a first start and still leaves usable defaults.
    EXPECT_FALSE(
        engines::SaveOptions(TestOptions{}, path.parent_path() / "missing" / "OPTIONS.INI"));
    TestOptions options;
    EXPECT_FALSE(engines::LoadOptions(options, path.parent_path() / "missing" / "OPTIONS.INI"));
    EXPECT_TRUE(same(options, TestOptions{}));
}

struct ReadCase {
    const char* name;
    const char* text;
    TestOptions expected;
};

// Cases print as their name, so test names carry no raw bytes.
void PrintTo(const ReadCase& c, std::ostream* os) {
    *os << c.name;
}

TestOptions with(void (*change)(TestOptions&)) {
    TestOptions options;
    change(options);
    return options;
}

class OptionsRead : public OptionsFile, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(OptionsRead, ReadsByTheFileRules) {
    write(GetParam().text);
    TestOptions options;
    options.QuickTest = 7; // every field is set by the reader
    EXPECT_TRUE(engines::LoadOptions(options, path));
    const TestOptions& e = GetParam().expected;
    EXPECT_EQ(options.FormatAfterDone, e.FormatAfterDone);
    EXPECT_EQ(options.QuickTest, e.QuickTest);
    EXPECT_EQ(options.ReadOnly, e.ReadOnly);
    EXPECT_EQ(options.StopAtError, e.StopAtError);
    EXPECT_EQ(options.Verify, e.Verify);
    EXPECT_EQ(options.WriteOnly, e.WriteOnly);
    EXPECT_EQ(options.FormatType, e.FormatType);
    EXPECT_EQ(options.ErrLimit, e.ErrLimit);
}

// A missing key leaves the default, but a key that is present decides its flag: on needs a capital
// T right after the equals sign, so "true", "yes" and an empty value mean off. FormatType goes by
// the fourth character: "xxx1" gives FAT16, while "FAT" has none and gives FAT32. ErrLimit skips a
// blank, takes a sign and stops at the first non-digit, so "+9x" is 9; 0, 101, -5 and a number too
// big for the type fall outside 1 to 100 and give 50.
INSTANTIATE_TEST_SUITE_P(
    Cases, OptionsRead,
    ::testing::Values(
        ReadCase{"LastLineErrLimit7", "QuickTest=TRUE\r\nErrLimit=7",
                 with([](TestOptions& o) { o.ErrLimit = 7; })},
        ReadCase{"NoErrLimitLine", "QuickTest=FALSE\r\n",
                 with([](TestOptions& o) { o.QuickTest = 0; })},
        ReadCase{"OtherOrderAndLinesBetween",
                 "# mine\nErrLimit= 12\nWriteOnly=TRUE\n\nFormatType=FAT32\nVerify=FALSE\n"
                 "junk\nStopAtError=FALSE\nReadOnly=TRUE\nQuickTest=FALSE\nFormatAfterDone=TRUE\n",
                 with([](TestOptions& o) { o = {0, 1, 1, 0, 0, 1, 1, 12}; })},
        ReadCase{"FlagsOnlyByFirstLetterT", "QuickTest=true\r\nVerify=Tx\r\nReadOnly=yes\r\n",
                 with([](TestOptions& o) { o.QuickTest = 0; })},
        ReadCase{"FormatTypeByFourthCharacter", "FormatType=xxx1", TestOptions{}},
        ReadCase{"FormatTypeOtherwiseFat32", "FormatType=FAT",
                 with([](TestOptions& o) { o.FormatType = 1; })},
        ReadCase{"FirstOccurrenceWins", "ErrLimit=3\r\nErrLimit=4\r\n",
                 with([](TestOptions& o) { o.ErrLimit = 3; })},
        ReadCase{"ErrLimitWithoutNumber", "ErrLimit=many\r\n", TestOptions{}},
        ReadCase{"ErrLimitZero", "ErrLimit=0\r\n", TestOptions{}},
        ReadCase{"ErrLimitAbove100", "ErrLimit=101\r\n", TestOptions{}},
        ReadCase{"ErrLimitHuge", "ErrLimit=99999999999999999999\r\n", TestOptions{}},
        ReadCase{"ErrLimitNegative", "ErrLimit=-5\r\n", TestOptions{}},
        ReadCase{"ErrLimitSignAndDigits", "ErrLimit=+9x\r\n",
                 with([](TestOptions& o) { o.ErrLimit = 9; })},
        ReadCase{"Truncated", "FormatAfterDone=TRUE\r\nQuickTest=FALSE\r\nReadO",
                 with([](TestOptions& o) {
                     o.FormatAfterDone = 1;
                     o.QuickTest = 0;
                 })},
        ReadCase{"TruncatedAfterKey",
                 "StopAtError=", with([](TestOptions& o) { o.StopAtError = 0; })},
        ReadCase{"Garbage", "\x01\xff\x7fzz\r\r\n\0\0ErrLimi", TestOptions{}},
        ReadCase{"Empty", "", TestOptions{}}),
    [](const auto& param) { return std::string(param.param.name); });

} // namespace
} // namespace quilvorn::testing

namespace quilvorn::testing {
namespace {

// The default places: the options file in the configuration directory; the pattern file in the
// current directory first, then there.
TEST(ConfigPaths, OptionsAndPatternsLiveInTheConfigurationDirectory) {
    const fs::path home =
        fs::temp_directory_path() / ("quilvorn-xdg-" + std::to_string(::getpid()));
    fs::remove_all(home);
    fs::create_directories(home);
    const char* old = std::getenv("XDG_CONFIG_HOME");
    // The copy is needed because setenv may invalidate the pointer from getenv. After that, old
    // only marks whether the variable was set, which keeps unset apart from set but empty.
    const std::string saved = old ? old : "";
    ::setenv("XDG_CONFIG_HOME", home.c_str(), 1);

    TestOptions options;
    EXPECT_FALSE(engines::LoadOptions(options));
    EXPECT_TRUE(fs::exists(home / "quilvorn" / "OPTIONS.INI"));
    EXPECT_EQ(engines::DefaultOptionsPath(), home / "quilvorn" / "OPTIONS.INI");
    const auto candidates = engines::PatternFileCandidates();
    EXPECT_EQ(candidates,
              (std::vector<fs::path>{"PATTERNS.TXT", home / "quilvorn" / "PATTERNS.TXT"}));

    // Later tests in this process must see the environment as it was. The checks above are EXPECT
    // because a failing ASSERT would return before this point.
    if (old) {
        ::setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
    } else {
        ::unsetenv("XDG_CONFIG_HOME");
    }
    fs::remove_all(home);
}

} // namespace
} // namespace quilvorn::testing
