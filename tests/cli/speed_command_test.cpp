// quilvorn-cli speed, run as the user runs it: exit codes, what it prints, the report it writes.

#include "card_freeze.h"
#include "cli_runner.h"
#include "engines/speed_test_media.h"
#include "storage/mounts.h"
#include "storage/raw_device.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <utility>
#include <vector>

namespace quilvorn::testing {
namespace {

std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

class SpeedCommandTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string dir =
            (std::filesystem::temp_directory_path() / (testMediaStem("cli") + "XXXXXX")).string();
        ASSERT_NE(::mkdtemp(dir.data()), nullptr);
        m_dir = dir;
    }
    void TearDown() override { std::filesystem::remove_all(m_dir); }

    std::filesystem::path m_dir;
};

TEST_F(SpeedCommandTest, DirectModePrintsTheTablesAsTheReportNamesThem) {
    ImageFile image(6 * kMiB);
    const auto before = contentHash(image.path());

    const auto r = runCli({"speed", image.path(), "--direct"});

    EXPECT_EQ(r.exitCode, 0) << r.err;
    for (const char* row :
         {"Data Packet Transfer Speed Test", "Data Packet Size", "8k Bytes", "512k Bytes",
          "4M Bytes", "Full Range Transfer Speed Test", "Max. Speed", "Min. Speed", "Avg. Speed",
          "Rates in MB/s: 1 MB = 1,000,000 bytes."}) {
        EXPECT_NE(r.out.find(row), std::string::npos) << row;
    }
    EXPECT_NE(r.out.find(" MB/s"), std::string::npos);
    EXPECT_EQ(r.out.find("0.00 MB/s"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Measured 6 of 6 MB\n"), std::string::npos) << r.out;
    // No progress line, and no control sequence at all, when stderr is no terminal.
    EXPECT_EQ(r.err.find('\r'), std::string::npos);
    EXPECT_EQ(r.err.find('\033'), std::string::npos);
    EXPECT_EQ(contentHash(image.path()), before);
}

TEST_F(SpeedCommandTest, JsonIsOneObjectWithEveryResult) {
    ImageFile image(5 * kMiB);

    const auto r = runCli({"speed", image.path(), "--direct", "--json"});

    ASSERT_EQ(r.exitCode, 0) << r.err;
    const auto json = nlohmann::json::parse(r.out);
    EXPECT_EQ(json["outcome"], "finished");
    EXPECT_EQ(json["code"], 0);
    EXPECT_EQ(json["mode"], "direct");
    EXPECT_EQ(json["title"], "Default Card");
    EXPECT_EQ(json["capacityMB"], 5);
    ASSERT_EQ(json["packets"].size(), 10u);
    EXPECT_EQ(json["packets"][0]["name"], "8k Bytes");
    EXPECT_EQ(json["packets"][9]["bytes"], 4194304);
    for (const auto& packet : json["packets"]) {
        EXPECT_GT(packet["read"].get<double>(), 0.0);
        EXPECT_GT(packet["write"].get<double>(), 0.0);
    }
    EXPECT_EQ(json["range"]["positions"], 5);
    EXPECT_EQ(json["range"]["measuredMB"], 5);
    EXPECT_EQ(json["range"]["read"].size(), 5u);
    EXPECT_GT(json["range"]["avg"]["write"].get<double>(), 0.0);
    EXPECT_TRUE(json["report"].is_null());
}

// The last MiB of a medium that is no whole number of MiB is measured too, as the window does.
TEST_F(SpeedCommandTest, APartialLastMiBIsMeasured) {
    const std::uint64_t size = 5 * kMiB + 3072;
    ImageFile image(size);
    const auto before = contentHash(image.path());

    const auto r = runCli({"speed", image.path(), "--direct", "--json"});

    ASSERT_EQ(r.exitCode, 0) << r.err;
    const auto json = nlohmann::json::parse(r.out);
    EXPECT_EQ(json["range"]["positions"], 6);
    EXPECT_EQ(json["range"]["measuredMB"], 6);
    EXPECT_EQ(contentHash(image.path()), before);
    EXPECT_EQ(std::filesystem::file_size(image.path()), size);
}

TEST_F(SpeedCommandTest, ReportWithBothPicturesBesideIt) {
    ImageFile image(5 * kMiB);
    const auto report = m_dir / "Card <1>Result.html";

    // Qt, which draws the charts, warns on stderr when XDG_RUNTIME_DIR is not set (as for
    // root); the command prints only its own lines.
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    const std::string savedRuntime = runtime != nullptr ? runtime : "";
    ::unsetenv("XDG_RUNTIME_DIR");
    const auto r = runCli(
        {"speed", image.path(), "--direct", "--report", report.string(), "--title", "Card <1>"});
    if (runtime != nullptr) {
        ::setenv("XDG_RUNTIME_DIR", savedRuntime.c_str(), 1);
    }

    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.err.find("Result saved."), std::string::npos);
    EXPECT_EQ(r.err.find("QStandardPaths"), std::string::npos) << r.err;
    const std::string html = readFile(report);
    EXPECT_NE(html.find("<title>Quilvorn Speed Test Report-Card &lt;1&gt;</title>"),
              std::string::npos);
    EXPECT_NE(html.find("<img src=\"Card &lt;1&gt;Resultdatapacket.bmp\""), std::string::npos);
    EXPECT_NE(html.find("<p align=\"center\">Card: " + image.path() + ", 20"), std::string::npos)
        << html;
    EXPECT_NE(html.find(", quilvorn-cli "), std::string::npos);
    for (const char* picture : {"Card <1>Resultdatapacket.bmp", "Card <1>Resultrange.bmp"}) {
        EXPECT_EQ(readFile(m_dir / picture).substr(0, 2), "BM") << picture;
    }
}

TEST_F(SpeedCommandTest, DefaultTitleNamesTheReport) {
    ImageFile image(5 * kMiB);
    const auto report = m_dir / "r.html";

    const auto r = runCli({"speed", image.path(), "--direct", "--report", report.string()});

    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(readFile(report).find("Quilvorn Speed Test Report-Default Card</h1>"),
              std::string::npos);
}

// The report's places as a user may give them: through a link (the file it points to stays as
// it was), in a folder whose name holds ".html" (the pictures lie beside the report).
TEST_F(SpeedCommandTest, ReportThroughALinkOrAFolderNamedHtml) {
    ImageFile image(5 * kMiB);
    const auto victim = m_dir / "victim";
    std::ofstream(victim) << "precious";
    std::filesystem::create_symlink(victim, m_dir / "linked.html");
    std::filesystem::create_directories(m_dir / "rep" / "d.html.d");

    for (const auto& [report, picture] :
         std::vector<std::pair<std::filesystem::path, std::filesystem::path>>{
             {m_dir / "linked.html", m_dir / "linkeddatapacket.bmp"},
             {m_dir / "rep" / "d.html.d" / "r.html", m_dir / "rep" / "d.html.d" / "rrange.bmp"}}) {
        SCOPED_TRACE(report);
        const auto r = runCli({"speed", image.path(), "--direct", "--report", report.string()});

        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(report)));
        EXPECT_NE(readFile(report).find("Quilvorn Speed Test Report"), std::string::npos);
        EXPECT_EQ(readFile(picture).substr(0, 2), "BM");
    }
    EXPECT_EQ(readFile(victim), "precious");
    EXPECT_FALSE(std::filesystem::exists(m_dir / "rep" / "ddatapacket.bmp"));
}

// A report path that is a directory is refused before the test, not after it.
TEST_F(SpeedCommandTest, ReportPathThatIsADirectoryIsRefusedFirst) {
    ImageFile image(5 * kMiB);
    const auto before = contentHash(image.path());
    const auto report = m_dir / "d.html";
    std::filesystem::create_directory(report);

    const auto r = runCli({"speed", image.path(), "--direct", "--report", report.string()});

    EXPECT_EQ(r.exitCode, 2) << r.err;
    EXPECT_NE(r.err.find("it is a directory"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("Testing "), std::string::npos) << r.err;
    EXPECT_TRUE(r.out.empty());
    EXPECT_EQ(contentHash(image.path()), before);
}

// Problems found before anything touches the medium: exit 2 with a message, nothing written.
TEST_F(SpeedCommandTest, CannotStartExitsWithTwo) {
    ImageFile image(5 * kMiB);
    ImageFile empty(0);
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    const std::vector<Case> cases = {
        {{"speed", "/nonexistent/quilvorn-device", "--direct"}, "Cannot open"},
        {{"speed", empty.path(), "--direct"}, "No flash card was inserted"},
        {{"speed", image.path()}, "No file system of"},
        {{"speed", image.path(), "--direct", "--report", (m_dir / "r.txt").string()}, ".htm"},
        {{"speed", image.path(), "--direct", "--report", (m_dir / "no" / "r.html").string()},
         "Cannot write the report"},
        {{"speed"}, "DEVICE"},
    };
    for (const auto& c : cases) {
        const auto r = runCli(c.args);
        EXPECT_EQ(r.exitCode, 2) << c.message;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_TRUE(r.out.empty()) << r.out;
    }
    EXPECT_TRUE(std::filesystem::is_empty(m_dir));
}

// The engine's error code is printed as the Speed page logs it, followed by where it failed.
TEST_F(SpeedCommandTest, EngineErrorExitsWithOneAndTheCode) {
    std::string why;
    SimCardConfig config;
    config.advertisedBytes = 8 * kMiB;
    config.readErrors = {{3 * kMiB, 3 * kMiB + 512}}; // only the 4 MiB packet reaches it
    auto card = SimulatedCard::create(config, &why);
    QUILVORN_SKIP_UNLESS(card, why);

    const auto r = runCli({"speed", card->devicePath(), "--direct", "--json"});

    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("Error occurred while testing, code 5 (" + card->devicePath() +
                         ": Input/output error).\n"
                         "Failed in the data packet test, 4M Bytes read.\n"),
              std::string::npos)
        << r.err;
    const auto json = nlohmann::json::parse(r.out);
    EXPECT_EQ(json["outcome"], "error");
    EXPECT_EQ(json["code"], 5);
    EXPECT_EQ(json["failedAt"]["test"], "packet");
    EXPECT_EQ(json["failedAt"]["bytes"], 4194304);
    EXPECT_EQ(json["failedAt"]["pass"], "read");
}

// A medium smaller than a pass of the largest packets: those sizes are skipped and said to be,
// in the messages, the table and the JSON; the rest of the test runs and ends clean. Rates in
// the JSON are all in MB/s of 1,000,000 bytes.
TEST_F(SpeedCommandTest, PacketSizesLargerThanTheMediumAreSkippedAndSaidToBe) {
    ImageFile image(3 * kMiB);
    const auto before = contentHash(image.path());

    const auto text = runCli({"speed", image.path(), "--direct"});
    const auto r = runCli({"speed", image.path(), "--direct", "--json"});

    EXPECT_EQ(text.exitCode, 0) << text.err;
    EXPECT_NE(text.err.find("Packet sizes from 4M Bytes on were skipped: one pass of them is "
                            "larger than the medium (3145728 bytes).\n"),
              std::string::npos)
        << text.err;
    EXPECT_NE(text.out.find("4M Bytes                     skipped         skipped\n"),
              std::string::npos)
        << text.out;
    EXPECT_EQ(r.exitCode, 0) << r.err;
    const auto json = nlohmann::json::parse(r.out);
    EXPECT_EQ(json["outcome"], "finished");
    EXPECT_EQ(json["packets"][8]["skipped"], false);
    EXPECT_EQ(json["packets"][9]["skipped"], true);
    EXPECT_EQ(json["packets"][9]["read"], 0.0);
    EXPECT_EQ(json["unit"], "MB/s");
    EXPECT_EQ(json["bytesPerMB"], 1000000);
    EXPECT_EQ(json["capacityMiB"], 3);
    EXPECT_EQ(json["range"]["measuredMiB"], 3);
    // The range figures are the converted per-MiB rates: the largest of them is the maximum.
    double fastest = 0.0;
    for (const auto& rate : json["range"]["read"]) {
        fastest = std::max(fastest, rate.get<double>());
    }
    EXPECT_DOUBLE_EQ(json["range"]["max"]["read"].get<double>(), fastest);
    EXPECT_EQ(contentHash(image.path()), before);
}

// Output that cannot be written is an error, for every command: standard output on a full
// device, and a report whose pictures could not be written (no "Result saved." then).
TEST_F(SpeedCommandTest, LostOutputIsAnError) {
    ImageFile image(5 * kMiB);
    const std::string cli = QUILVORN_CLI_TEST_PATH;
    const std::vector<std::string> commands = {"speed " + image.path() + " --direct --json",
                                               "list --json",
                                               "speed " + image.path() + " --direct"};
    for (const std::string& command : commands) {
        SCOPED_TRACE(command);
        const auto r = runProgram("/bin/sh", {"-c", cli + " " + command + " > /dev/full"});
        EXPECT_EQ(r.exitCode, 1) << r.err;
        EXPECT_NE(r.err.find("the output could not be written"), std::string::npos) << r.err;
    }

    // A folder in the place of a picture: the report is saved, the picture is not.
    std::filesystem::create_directory(m_dir / "rrange.bmp");
    const auto report = m_dir / "r.html";
    const auto r = runCli({"speed", image.path(), "--direct", "--report", report.string()});
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_NE(r.err.find("Cannot write the chart picture " + (m_dir / "rrange.bmp").string()),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("Result saved."), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("was saved without the pictures above"), std::string::npos) << r.err;
    EXPECT_TRUE(std::filesystem::exists(report));
}

// What is no block device or image file is refused at once: a FIFO no longer blocks the open.
TEST_F(SpeedCommandTest, FifoOrCharacterDeviceIsRefusedAtOnce) {
    const auto fifo = m_dir / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    for (const std::string& path : {fifo.string(), std::string("/dev/null")}) {
        for (const bool direct : {true, false}) {
            SCOPED_TRACE(path + (direct ? " direct" : " file"));
            std::vector<std::string> args = {"speed", path};
            if (direct) {
                args.push_back("--direct");
            }
            const auto r = runCli(args);
            EXPECT_EQ(r.exitCode, 2) << r.err;
            EXPECT_NE(r.err.find("is neither a block device nor a disk image file"),
                      std::string::npos)
                << r.err;
        }
    }
}

// Ctrl-C, SIGTERM and SIGHUP (a closed terminal) stop the test: every byte is put back, the
// results so far are printed and the status names the signal.
TEST_F(SpeedCommandTest, StopSignalsStopTheTestAndExitWithTheSignal) {
    std::string why;
    SimCardConfig config;
    config.advertisedBytes = 8 * kMiB;
    config.bandwidthBytesPerSecond = 8'000'000; // a whole test takes seconds
    auto card = SimulatedCard::create(config, &why);
    QUILVORN_SKIP_UNLESS(card, why);
    ASSERT_TRUE(fillRandom(card->devicePath(), 8 * kMiB));
    const auto before = contentHash(card->cardFile());

    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(signal);
        const auto r = runCli({"speed", card->devicePath(), "--direct", "--json"}, {},
                              CliSignalWhen{"Ctrl-C stops the test.", signal});

        EXPECT_EQ(r.exitCode, 128 + signal) << r.err;
        const auto json = nlohmann::json::parse(r.out);
        EXPECT_EQ(json["outcome"], "stopped");
        EXPECT_EQ(json["packets"][9]["read"], 0.0);
        // Nothing of the range was measured: the summary says so and shows no figures.
        EXPECT_EQ(json["range"]["measuredMB"], 0);
        EXPECT_EQ(json["range"]["min"]["read"], 0.0);
        EXPECT_EQ(json["range"]["avg"]["write"], 0.0);
        EXPECT_EQ(contentHash(card->cardFile()), before);
    }
}

// Text that is not UTF-8 (a title, a device path given as bytes) comes out as U+FFFD in the
// JSON, after a whole test, instead of ending the program without results.
TEST_F(SpeedCommandTest, BytesThatAreNotUtf8AreReplacedInTheJson) {
    ImageFile image(5 * kMiB);
    const auto link = m_dir / "card\xff";
    std::filesystem::create_symlink(image.path(), link);

    const auto r = runCli({"speed", link.string(), "--direct", "--json", "--title", "bad\xff"});

    ASSERT_EQ(r.exitCode, 0) << r.err;
    const auto json = nlohmann::json::parse(r.out);
    EXPECT_EQ(json["title"], "bad\xef\xbf\xbd");
    EXPECT_EQ(json["device"], (m_dir / "card\xef\xbf\xbd").string());
    EXPECT_EQ(json["outcome"], "finished");
}

// A card that stops answering: once no transfer has completed for the limit (30 s; shortened
// here), the terminal says so, and the test ends as soon as the card lets go, as a failure.
TEST_F(SpeedCommandTest, CardThatStopsAnsweringIsReportedAndEndsTheTest) {
    std::string why;
    SimCardConfig config;
    config.advertisedBytes = 8 * kMiB;
    // Fast enough that every transfer ends well within the limit: only the freeze is silence.
    config.bandwidthBytesPerSecond = 40'000'000;
    auto card = SimulatedCard::create(config, &why);
    QUILVORN_SKIP_UNLESS(card, why);
    ASSERT_TRUE(fillRandom(card->devicePath(), 8 * kMiB));
    const auto before = contentHash(card->cardFile());
    CardFreeze freeze(card->serverPid());

    const auto r =
        runCli({"--card-silence-ms", "600", "speed", card->devicePath(), "--direct", "--json"}, {},
               CliSignalWhen{"Ctrl-C stops the test.", SIGINT,
                             [&] { freeze.freezeFor(std::chrono::seconds(3)); }});

    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_NE(r.err.find("The card has not answered for 30 s"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find('\033'), std::string::npos) << r.err; // stderr is no terminal
    const auto json = nlohmann::json::parse(r.out);
    EXPECT_EQ(json["outcome"], "stopped");
    EXPECT_EQ(contentHash(card->cardFile()), before);
}

class SpeedCommandMountedTest : public SpeedCommandTest {
protected:
    void SetUp() override {
        SpeedCommandTest::SetUp();
        std::string why;
        m_fs = MountedExt4::create(16 * kMiB, &why);
        if (!m_fs) {
            GTEST_SKIP() << why;
        }
    }
    std::unique_ptr<MountedExt4> m_fs;
};

TEST_F(SpeedCommandMountedTest, FileModeWithUnmountRunsBothTestsAndLeavesNoTestFile) {
    const auto r = runCli({"speed", m_fs->devicePath(), "--unmount", "--json"});

    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.err.find("Unmounted " + m_fs->mountPoint().string()), std::string::npos);
    EXPECT_EQ(r.err.find('\033'), std::string::npos) << r.err; // stderr is no terminal
    const auto json = nlohmann::json::parse(r.out);
    EXPECT_EQ(json["mode"], "file");
    EXPECT_GT(json["packets"][9]["write"].get<double>(), 0.0);
    EXPECT_GT(json["range"]["min"]["write"].get<double>(), 0.0);
    EXPECT_EQ(m_fs->fsckExitCode(), 0);
    // Mounted again, the file system holds no test file.
    ASSERT_EQ(::mount(m_fs->devicePath().c_str(), m_fs->mountPoint().c_str(), "ext4", 0, nullptr),
              0);
    EXPECT_FALSE(std::filesystem::exists(m_fs->testFile()));
    ::umount2(m_fs->mountPoint().c_str(), 0);
}

TEST_F(SpeedCommandMountedTest, RefusesToStartOverTheUsersFilesOrFileSystem) {
    { std::ofstream(m_fs->testFile()) << "mine"; }
    const auto existing = runCli({"speed", m_fs->devicePath()});
    EXPECT_EQ(existing.exitCode, 2);
    EXPECT_NE(existing.err.find(m_fs->testFile().string() + " already exists"), std::string::npos)
        << existing.err;
    EXPECT_EQ(readFile(m_fs->testFile()), "mine");

    const auto direct = runCli({"speed", m_fs->devicePath(), "--direct"});
    EXPECT_EQ(direct.exitCode, 2);
    EXPECT_NE(direct.err.find("--unmount"), std::string::npos) << direct.err;
}

// No raw write while a file system of the medium is mounted, on the whole disk or on a
// partition: without --unmount the test does not start; an unmount that fails (a file held
// open) ends it before the first raw write, with status 2.
struct MountedRuleCase {
    const char* name;
    std::vector<std::string> flags;
    bool fileHeldOpen;
    std::string message;
    bool packetTestRan;
};

void PrintTo(const MountedRuleCase& c, std::ostream* os) {
    *os << c.name;
}

class SpeedCommandMountRule : public SpeedCommandTest,
                              public ::testing::WithParamInterface<MountedRuleCase> {};

TEST_P(SpeedCommandMountRule, WritesNothingRawUnderAMountedPartition) {
    const MountedRuleCase& c = GetParam();
    std::string why;
    auto fs = MountedExt4::create(16 * kMiB, &why, true);
    QUILVORN_SKIP_UNLESS(fs, why);
    storage::UniqueFd held;
    if (c.fileHeldOpen) {
        held.reset(
            ::open((fs->mountPoint() / "records").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600));
        ASSERT_TRUE(held);
    }
    std::vector<std::string> args = {"speed", fs->devicePath(), "--json"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());

    const auto r = runCli(args);

    EXPECT_EQ(r.exitCode, 2) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    if (c.packetTestRan) {
        const auto json = nlohmann::json::parse(r.out);
        EXPECT_GT(json["packets"][9]["write"].get<double>(), 0.0);
        for (const auto& rate : json["range"]["write"]) {
            EXPECT_EQ(rate.get<double>(), 0.0);
        }
    } else {
        EXPECT_TRUE(r.out.empty()) << r.out;
    }
    EXPECT_TRUE(storage::MountedFilesystemsOf(fs->devicePath()).size() == 1);
    EXPECT_FALSE(std::filesystem::exists(fs->testFile()));
    held.reset();
    EXPECT_EQ(fs->fsckExitCode(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Runs, SpeedCommandMountRule,
    ::testing::Values(MountedRuleCase{"FileMode", {}, false, "Pass --unmount", false},
                      MountedRuleCase{"DirectMode", {"--direct"}, false, "pass --unmount", false},
                      MountedRuleCase{"FileModeUnmountFails",
                                      {"--unmount"},
                                      true,
                                      "Device or resource busy. The full range test was not run.",
                                      true},
                      MountedRuleCase{"DirectModeUnmountFails",
                                      {"--direct", "--unmount"},
                                      true,
                                      "Device or resource busy. The test was not started.",
                                      false}),
    [](const auto& param) { return std::string(param.param.name); });

// A medium another program holds (here: opened for writing, as a running test has it) is
// refused before anything is asked or written.
TEST_F(SpeedCommandTest, BusyMediumIsRefusedBeforeAnything) {
    std::string why;
    auto loop = LoopDevice::create(8 * kMiB, &why);
    QUILVORN_SKIP_UNLESS(loop, why);
    auto holder = storage::RawDevice::open(loop->devicePath(), storage::AccessMode::ReadWrite);
    ASSERT_TRUE(holder) << holder.error().message();

    const auto r = runCli({"speed", loop->devicePath(), "--direct"});

    EXPECT_EQ(r.exitCode, 2) << r.err;
    EXPECT_NE(r.err.find("is in use by another program"), std::string::npos) << r.err;
    EXPECT_TRUE(r.out.empty());
}

} // namespace
} // namespace quilvorn::testing
