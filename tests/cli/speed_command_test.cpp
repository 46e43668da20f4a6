// quilvorn-cli speed, run as the user runs it: exit codes, what it prints, the report it writes.

#include "cli_runner.h"
#include "engines/speed_test_media.h"

#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <nlohmann/json.hpp>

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
          "4M Bytes", "Full Range Transfer Speed Test", "Max. Speed", "Min. Speed", "Avg. Speed"}) {
        EXPECT_NE(r.out.find(row), std::string::npos) << row;
    }
    EXPECT_NE(r.out.find(" MB/s"), std::string::npos);
    EXPECT_EQ(r.out.find("0.00 MB/s"), std::string::npos) << r.out;
    // No progress line when stderr is no terminal.
    EXPECT_EQ(r.err.find('\r'), std::string::npos);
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
    EXPECT_EQ(json["range"]["read"].size(), 5u);
    EXPECT_GT(json["range"]["avg"]["write"].get<double>(), 0.0);
    EXPECT_TRUE(json["report"].is_null());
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

// The engine's error code is printed as the Speed page logs it.
TEST_F(SpeedCommandTest, EngineErrorExitsWithOneAndTheCode) {
    ImageFile image(3 * kMiB); // too small for a 4 MiB packet

    const auto r = runCli({"speed", image.path(), "--direct", "--json"});

    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("Error occurred while testing, code 5\n"), std::string::npos) << r.err;
    const auto json = nlohmann::json::parse(r.out);
    EXPECT_EQ(json["outcome"], "error");
    EXPECT_EQ(json["code"], 5);
}

TEST_F(SpeedCommandTest, CtrlCStopsTheTestAndExitsWith130) {
    std::string why;
    SimCardConfig config;
    config.advertisedBytes = 8 * kMiB;
    config.bandwidthBytesPerSecond = 8'000'000; // a whole test takes seconds
    auto card = SimulatedCard::create(config, &why);
    QUILVORN_SKIP_UNLESS(card, why);
    ASSERT_TRUE(fillRandom(card->devicePath(), 8 * kMiB));
    const auto before = contentHash(card->cardFile());

    const auto r = runCli({"speed", card->devicePath(), "--direct", "--json"}, {},
                          CliSignalWhen{"Ctrl-C stops the test.", SIGINT});

    EXPECT_EQ(r.exitCode, 130) << r.err;
    const auto json = nlohmann::json::parse(r.out);
    EXPECT_EQ(json["outcome"], "stopped");
    EXPECT_EQ(json["packets"][9]["read"], 0.0);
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

} // namespace
} // namespace quilvorn::testing
