// --report, --summary and --bad-blocks of diagnose, qtest and fakecheck on simulated cards with
// known faults: what they write is read back and compared with the faults, and the bad-block
// list is handed to mke2fs, whose file system then keeps those blocks out.

#include "cli_runner.h"
#include "storage/run_tool.h"
#include "support/simulated_media.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <set>
#include <sstream>

namespace quilvorn::testing {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kMediumBytes = 8u << 20; // one cylinder and a bit
constexpr std::uint64_t kSector = 512;

bool has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

class TempDir {
public:
    TempDir() {
        char name[] = "/tmp/quilvorn-test-evidence-cli-XXXXXX";
        m_path = ::mkdtemp(name);
    }
    ~TempDir() { fs::remove_all(m_path); }
    fs::path operator/(const std::string& name) const { return m_path / name; }

private:
    fs::path m_path;
};

class EvidenceCli : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string why = deviceFixturesUnavailableReason();
        if (!why.empty()) {
            GTEST_SKIP() << why;
        }
    }
};

// Sectors 1000-1002 cannot be read, sector 5000 reads back altered: in 4 KiB blocks, blocks 125
// and 625; in 1 KiB blocks, 500, 501 and 2500.
SimCardConfig cardWithBadSectors() {
    SimCardConfig config;
    config.advertisedBytes = kMediumBytes;
    config.readErrors = {{1000 * kSector, 1003 * kSector}};
    config.corrupt = {{5000 * kSector + 9, 5000 * kSector + 10}};
    return config;
}

std::set<std::uint64_t> numbersIn(const std::string& text) {
    std::set<std::uint64_t> numbers;
    std::istringstream in(text);
    for (std::uint64_t n; in >> n;) {
        numbers.insert(n);
    }
    return numbers;
}

TEST_F(EvidenceCli, DiagnoseLeavesReportSummaryAndAListMke2fsKeepsOut) {
    std::string why;
    auto card = SimulatedCard::create(cardWithBadSectors(), &why);
    QUILVORN_SKIP_UNLESS(card, why);
    TempDir dir;

    const CliRun run = runCli({"--cycle-pause-ms", "0", "diagnose", card->devicePath(),
                               "--allow-fixed", "--yes", "--full", "--err-limit", "10", "--pattern",
                               "0x5A", "--report", (dir / "card.html").string(), "--summary",
                               "--bad-blocks", (dir / "bad.txt").string(), "--block-size", "1024"});

    EXPECT_EQ(run.exitCode, 1) << run.err;
    EXPECT_TRUE(has(run.out, "Found: The card is faulty: 4 bad sectors found.\n")) << run.out;
    EXPECT_TRUE(has(run.out, "First bad address: byte 512000 (sector 1000)\n")) << run.out;
    EXPECT_TRUE(has(run.out, "Program: quilvorn-cli ")) << run.out;
    EXPECT_TRUE(has(run.err, "info: Report saved to " + (dir / "card.html").string())) << run.err;

    const std::string html = readFile(dir / "card.html");
    for (const char* row :
         {"<td>1000</td><td>512000-512511</td><td>pass 2 of 2 (read 0x5A)</td><td>read failed: ",
          "<td>5000</td><td>2560000-2560511</td><td>pass 2 of 2 (read 0x5A)</td><td>verify "
          "failed: expected 0x5A, read 0x"}) {
        EXPECT_TRUE(has(html, row)) << row << "\n" << html;
    }
    EXPECT_TRUE(has(html, "<td>Pattern</td>") || has(html, "<strong>Pattern</strong>"));
    // The map of the card's surface beside it, as a PNG picture the report shows.
    EXPECT_TRUE(has(html, "<img src=\"cardsurface.png\"")) << html;
    EXPECT_EQ(readFile(dir / "cardsurface.png").substr(0, 8), "\x89PNG\r\n\x1a\n");

    const std::set<std::uint64_t> listed = numbersIn(readFile(dir / "bad.txt"));
    EXPECT_EQ(listed, (std::set<std::uint64_t>{500, 501, 2500}));

    // mke2fs takes the list on a disk of the card's size and leaves those blocks out.
    auto disk = LoopDevice::create(kMediumBytes, &why, "/dev/shm");
    QUILVORN_SKIP_UNLESS(disk, why);
    const ToolResult made = runTool({"mke2fs", "-q", "-F", "-t", "ext2", "-b", "1024", "-l",
                                     (dir / "bad.txt").string(), disk->devicePath()});
    ASSERT_EQ(made.exitCode, 0) << made.output;
    const ToolResult dumped = runTool({"dumpe2fs", "-b", disk->devicePath()});
    ASSERT_EQ(dumped.exitCode, 0) << dumped.output;
    EXPECT_EQ(numbersIn(dumped.output.substr(dumped.output.find('\n') + 1)), listed)
        << dumped.output;
}

// The quick test's list in CSV: a bad block of one track maps to every 4 KiB block it touches.
TEST_F(EvidenceCli, QtestWritesTheListAsCsv) {
    SimCardConfig config;
    config.advertisedBytes = kMediumBytes;
    config.readErrors = {{70 * kSector, 71 * kSector}}; // in the track of sectors 63-125
    std::string why;
    auto card = SimulatedCard::create(config, &why);
    QUILVORN_SKIP_UNLESS(card, why);
    TempDir dir;

    const CliRun run = runCli({"qtest", card->devicePath(), "--allow-fixed", "--yes", "--err-limit",
                               "10", "--bad-blocks", (dir / "bad.csv").string(), "--block-size",
                               "4096", "--json", "--summary"});

    EXPECT_EQ(run.exitCode, 1) << run.err;
    EXPECT_EQ(readFile(dir / "bad.csv"),
              "first_block,last_block,first_sector,last_sector,pass,found\n"
              "7,15,63,125,pass 2 of 4 (read 0xFF),read failed: Input/output error\n"
              "7,15,63,125,pass 4 of 4 (read 0x00),read failed: Input/output error\n");
    // With --json the summary keeps out of the JSON lines.
    EXPECT_FALSE(has(run.out, "Card test result"));
    EXPECT_TRUE(has(run.err, "Card test result\n")) << run.err;
}

// A wrap-around fake: the summary and the report give the real capacity and the sharing.
TEST_F(EvidenceCli, FakecheckNamesTheRealCapacityAndTheSharing) {
    SimCardConfig config;
    config.advertisedBytes = 64ull << 20;
    config.realBytes = 16ull << 20;
    config.fake = FakeKind::Wrap;
    std::string why;
    auto card = SimulatedCard::create(config, &why);
    QUILVORN_SKIP_UNLESS(card, why);
    TempDir dir;

    const CliRun run =
        runCli({"fakecheck", card->devicePath(), "--allow-fixed", "--yes", "--destructive",
                "--summary", "--report", (dir / "fake.htm").string()});

    EXPECT_EQ(run.exitCode, 1) << run.err;
    EXPECT_TRUE(has(run.out, "Real capacity: 16 MB (16777216 bytes)\n")) << run.out;
    EXPECT_TRUE(has(run.out, "Labelled size: 64 MB (67108864 bytes)\n")) << run.out;
    const std::string html = readFile(dir / "fake.htm");
    EXPECT_TRUE(has(html, "Fake capacity: the card holds 16 MB")) << html;
    EXPECT_TRUE(has(html, "holds what was written to sector")) << html;
    EXPECT_TRUE(has(html, "<td>32768-131071</td>")) << html;
    EXPECT_EQ(readFile(dir / "fakesurface.png").substr(0, 4), "\x89PNG");
}

// Names that cannot be used are refused before anything is asked or written.
TEST(EvidenceCliUsage, UnusableNamesExit2) {
    struct Case {
        std::vector<std::string> args;
        const char* message;
    };
    for (const Case& c : std::vector<Case>{
             {{"diagnose", "/dev/null", "--report", "card.txt"}, "must hold .htm"},
             {{"qtest", "/dev/null", "--bad-blocks", "b.txt"}, "--block-size"},
             {{"fakecheck", "/dev/null", "--bad-blocks", "b.txt", "--block-size", "1000"},
              "power of two"},
             {{"diagnose", "/dev/null", "--block-size", "4096"}, "--bad-blocks"},
         }) {
        const CliRun run = runCli(c.args);
        EXPECT_EQ(run.exitCode, 2) << c.args[2];
        EXPECT_TRUE(has(run.err, c.message)) << run.err;
    }
}

} // namespace
} // namespace quilvorn::testing
