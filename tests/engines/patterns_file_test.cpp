/*
 * Checks how the lines of a text file become byte patterns, which of several places supplies that
 * file, and how one byte is picked from the list or parsed from a command. The fixture writes
 * small files into a directory of its own and hands their paths to the loader, either one path or
 * an ordered list of places. In a PatternList, count says how many leading entries of bytes and
 * itemTexts are valid, so the tests look at the two side by side up to that point.
 */
#include "engines/options/test_patterns.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quilvorn::testing {
namespace {

namespace fs = std::filesystem;
using engines::PatternList;

class PatternsFile : public ::testing::Test {
protected:
    void SetUp() override {
        m_dir = fs::temp_directory_path() /
                ("quilvorn-patterns-" + std::to_string(::getpid()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(m_dir);
        fs::create_directories(m_dir);
    }
    void TearDown() override { fs::remove_all(m_dir); }

    // The name may contain directories, as in "cfg/PATTERNS.TXT"; they are made first because
    // ofstream creates none. An existing file of that name is overwritten.
    fs::path file(const fs::path& name, const std::string& text) {
        const fs::path path = m_dir / name;
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }
    fs::path dir() const { return m_dir; }

private:
    fs::path m_dir;
};

// Cuts the list at count, so whatever stands in later slots doesn't enter a comparison.
std::vector<std::string> items(const PatternList& list) {
    return {list.itemTexts.begin(), list.itemTexts.begin() + list.count};
}

TEST_F(PatternsFile, NoFileFailsAndLeavesTheListEmpty) {
    PatternList list;
    EXPECT_FALSE(engines::LoadPatterns(list, {dir() / "PATTERNS.TXT", dir() / "cfg/PATTERNS.TXT"}));
    EXPECT_EQ(list.count, 0u);
}

TEST_F(PatternsFile, HeaderOnlyLoadsNoPattern) {
    PatternList list;
    EXPECT_TRUE(engines::LoadPatternsFrom(list, file("PATTERNS.TXT", "my patterns\r\n")));
    EXPECT_EQ(list.count, 0u);
}

TEST_F(PatternsFile, LinesBecomeBytesAndItemTexts) {
    PatternList list;
    // The first line is skipped as a header. "0x1ff" keeps its low 8 bits and gives 0xFF; "fff5zz"
    // stops at the z, and 0xFFF5 becomes 0xF5. The second 0x00 stays: duplicates aren't merged.
    ASSERT_TRUE(engines::LoadPatternsFrom(
        list, file("PATTERNS.TXT", "header\r\n55\r\nAA\n0\r\n  0x1ff\n0Xc3\nfff5zz\n0x00\n")));
    EXPECT_EQ(items(list),
              (std::vector<std::string>{"0x55", "0xAA", "0x00", "0xFF", "0xC3", "0xF5", "0x00"}));
    const std::vector<std::uint8_t> bytes(list.bytes.begin(), list.bytes.begin() + list.count);
    EXPECT_EQ(bytes, (std::vector<std::uint8_t>{0x55, 0xAA, 0x00, 0xFF, 0xC3, 0xF5, 0x00}));
}

TEST_F(PatternsFile, OnlyTheFirstTenLinesAfterTheHeaderAreRead) {
    std::string text = "header\n";
    for (int i = 1; i <= 15; ++i) {
        text += std::to_string(i) + "\n";
    }
    PatternList list;
    ASSERT_TRUE(engines::LoadPatternsFrom(list, file("PATTERNS.TXT", text)));
    ASSERT_EQ(list.count, 10u);
    // The tenth line is the text "10", read as hexadecimal with or without a prefix, so the byte
    // is 16 and not ten.
    EXPECT_EQ(list.itemTexts[9], "0x10");
    EXPECT_EQ(list.bytes[9], 0x10);
}

TEST_F(PatternsFile, LinesWithoutHexDigitsOfferNoPattern) {
    PatternList list;
    ASSERT_TRUE(engines::LoadPatternsFrom(list, file("PATTERNS.TXT", "h\nzz\n\n  \n42\n")));
    EXPECT_EQ(items(list), std::vector<std::string>{"0x42"});
    EXPECT_EQ(list.bytes[0], 0x42);
}

TEST_F(PatternsFile, CurrentDirectoryFirstThenConfigurationDirectory) {
    const fs::path here = dir() / "cwd/PATTERNS.TXT";
    const fs::path config = file("cfg/PATTERNS.TXT", "h\n77\n");
    PatternList list;
    ASSERT_TRUE(engines::LoadPatterns(list, {here, config}));
    EXPECT_EQ(items(list), std::vector<std::string>{"0x77"});

    file("cwd/PATTERNS.TXT", "h\n11\n");
    // The list still holds 0x77 from the load before. Finding 0x11 alone shows that a load
    // replaces the content and doesn't append to it.
    ASSERT_TRUE(engines::LoadPatterns(list, {here, config}));
    EXPECT_EQ(items(list), std::vector<std::string>{"0x11"});
}

// A PATTERNS.TXT that is a FIFO or a device is not read (it would block the start-up); as any
// user's file that cannot be read, it fails the load instead of a later place hiding it.
TEST_F(PatternsFile, NoRegularFileIsNotRead) {
    const fs::path second = file("cfg/PATTERNS.TXT", "header\n55\n");
    for (const char* kind : {"fifo", "device"}) {
        SCOPED_TRACE(kind);
        const fs::path first = dir() / "PATTERNS.TXT";
        if (std::string(kind) == "fifo") {
            ASSERT_EQ(::mkfifo(first.c_str(), 0600), 0);
        } else {
            // Making a device node needs root, a link to one doesn't. /dev/zero never ends, so a
            // loader that read it up to the end would never return.
            fs::create_symlink("/dev/zero", first);
        }
        PatternList list;
        EXPECT_FALSE(engines::LoadPatternsFrom(list, first));
        EXPECT_FALSE(engines::LoadPatterns(list, {first, second}));
        fs::remove(first);
    }
}

// The program's own pattern file comes after the user's places. A user's file that is there but
// cannot be read fails the load: the later places must not hide it.
TEST_F(PatternsFile, TheFirstPlaceThatHoldsAFileDecides) {
    struct Case {
        const char* name;
        const char* here;   // text of cwd/PATTERNS.TXT; "" none, "/" a directory of that name
        const char* config; // the same for cfg/PATTERNS.TXT
        bool loaded;
        std::vector<std::string> items;
    };
    const std::vector<std::string> shippedItems{"0x00", "0xFF", "0x55", "0xAA"};
    for (const Case& c : {
             Case{"no user file: the shipped one", "", "", true, shippedItems},
             Case{"the user's configuration first", "", "h\n77\n", true, {"0x77"}},
             Case{"the current directory before all", "h\n11\n", "h\n77\n", true, {"0x11"}},
             Case{"a user file with no pattern", "", "h\n", true, {}},
             Case{"an unreadable user file", "", "/", false, {}},
             Case{"an unreadable file here", "/", "h\n77\n", false, {}},
         }) {
        SCOPED_TRACE(c.name);
        // Removes the files of the case before, which could otherwise win the search. The fixture
        // directory goes too; file() and place() make the directories they need again.
        fs::remove_all(dir());
        const fs::path shipped = file("share/PATTERNS.TXT", "h\n0x00\n0xFF\n0x55\n0xAA\n");
        // Returns the path even when it creates nothing, so the loader gets the same three places
        // in each case and has to skip the absent ones itself.
        const auto place = [&](const char* where, const char* text) {
            const fs::path path = dir() / where / "PATTERNS.TXT";
            if (std::string(text) == "/") {
                // A directory under the file's name can't be read as a file even by root, so this
                // case works where permission bits would have no effect.
                fs::create_directories(path);
            } else if (*text != 0) {
                file(fs::path(where) / "PATTERNS.TXT", text);
            }
            return path;
        };
        const fs::path here = place("cwd", c.here);
        const fs::path config = place("cfg", c.config);
        PatternList list;
        // With a header-only file the load succeeds and must still bring this stale count down to
        // 0.
        list.count = 3; // whatever was there before
        EXPECT_EQ(engines::LoadPatterns(list, {here, config, shipped}), c.loaded);
        if (c.loaded) {
            EXPECT_EQ(items(list), c.items);
        }
    }
}

// Without root, a file the user may not read fails the load as well.
TEST_F(PatternsFile, AFileWithoutReadPermissionFails) {
    if (::geteuid() == 0) {
        GTEST_SKIP() << "root reads any file";
    }
    const fs::path config = file("cfg/PATTERNS.TXT", "h\n77\n");
    // TearDown can still delete the file, since removing it needs write permission on the
    // directory and not on the file.
    fs::permissions(config, fs::perms::none);
    const fs::path shipped = file("share/PATTERNS.TXT", "h\n0x00\n");
    PatternList list;
    EXPECT_FALSE(engines::LoadPatterns(list, {dir() / "cwd/PATTERNS.TXT", config, shipped}));
}

TEST(PatternChoice, RandomOrSlot) {
    PatternList list;
    list.bytes = {0x55, 0xAA, 0x00};
    list.count = 3;
    std::mt19937 random(1);
    // Choice 0 means random and choice n takes slot n - 1: 2 gives bytes[1], which is 0xAA, and 3
    // gives bytes[2].
    EXPECT_EQ(engines::ChoosePatternByte(2, list, random), 0xAA);
    EXPECT_EQ(engines::ChoosePatternByte(3, list, random), 0x00);
    // RANDOM draws from the generator: different seeds give different sequences.
    std::mt19937 a(1), b(2);
    // The seeds are fixed, so both sequences are the same in each run and the comparison can't
    // fail by chance.
    std::vector<int> fromA, fromB;
    for (int i = 0; i < 16; ++i) {
        fromA.push_back(engines::ChoosePatternByte(0, list, a));
        fromB.push_back(engines::ChoosePatternByte(0, list, b));
    }
    EXPECT_NE(fromA, fromB);
}

// One scanner reads both: a pattern file's line leniently (blanks, any number of digits, the low
// 8 bits), a byte named in a command strictly ("0x" and one or two digits, nothing more).
TEST(PatternChoice, CommandByteIsStrictWhereTheFileLineIsLenient) {
    // The line result is an int because 0 is a valid pattern and -1 has to mark a line that offers
    // none.
    struct Case {
        const char* text;
        std::optional<std::uint8_t> asByte;
        int asLine;
    };
    // "0x123" shows the difference best: three digits are too many for a command, while the line
    // keeps the low 8 bits, 0x23. "0x" alone still counts as 0 in a line; the empty text gives -1.
    for (const Case& c : {Case{"0x3C", 0x3C, 0x3C}, Case{"0XaB", 0xAB, 0xAB}, Case{"0x5", 0x05, 5},
                          Case{"0x123", std::nullopt, 0x23}, Case{"AA", std::nullopt, 0xAA},
                          Case{" 0x3C", std::nullopt, 0x3C}, Case{"0x3C ", std::nullopt, 0x3C},
                          Case{"0x", std::nullopt, 0}, Case{"", std::nullopt, -1}}) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(engines::ParsePatternByte(c.text), c.asByte);
        EXPECT_EQ(engines::ParsePatternLine(c.text), c.asLine);
    }
}

} // namespace
} // namespace quilvorn::testing
