#include "cli_runner.h"
#include "support/simulated_media.h"
#include "support/sysfs_tree.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/mount.h>

namespace quilvorn::testing {
namespace {

namespace fs = std::filesystem;

// One cylinder of the 255-head, 63-sector geometry is 7.8 MiB: smaller media report no sectors.
constexpr std::uint64_t kMediumBytes = 8u << 20;
constexpr std::uint64_t kSector = 512;

std::vector<nlohmann::json> events(const std::string& out) {
    std::vector<nlohmann::json> all;
    for (const auto& line : lines(out)) {
        all.push_back(nlohmann::json::parse(line));
    }
    return all;
}

bool has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// A run of the subcommand in list on device: the test build's settings (no pause between
// cycles, and the given roots) come first, then the subcommand, the device and its flags.
std::vector<std::string> args(std::vector<std::string> list, const std::string& device,
                              std::vector<std::string> machine = {}) {
    machine.insert(machine.end(), {"--cycle-pause-ms", "0"});
    list.insert(list.begin() + 1, device);
    machine.insert(machine.end(), list.begin(), list.end());
    return machine;
}

TEST(DiagnoseCli, MissingDeviceExits2WithAClearMessage) {
    const CliRun run = runCli({"diagnose", "/dev/quilvorn-no-such-device", "--yes"});
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_TRUE(has(run.err, "error: Cannot open /dev/quilvorn-no-such-device: No such file or "
                             "directory."))
        << run.err;
    EXPECT_EQ(run.out, "");
}

TEST(DiagnoseCli, BadFlagsExit2) {
    for (const auto& bad : std::vector<std::vector<std::string>>{
             {"diagnose", "/dev/null", "--cycles", "0"},
             {"diagnose", "/dev/null", "--cycles", "101"},
             {"diagnose", "/dev/null", "--pattern", "0x123"},
             {"diagnose", "/dev/null", "--pattern", "AA"},
             {"diagnose", "/dev/null", "--err-limit", "0"},
             {"diagnose", "/dev/null", "--stop-at-error", "--err-limit", "3"},
             {"diagnose", "/dev/null", "--quick", "--full"},
             {"qtest", "/dev/null", "--pattern", "0x55"}}) {
        SCOPED_TRACE(bad[2]);
        EXPECT_EQ(runCli(bad).exitCode, 2);
    }
}

// The settings the test build takes are no options of the real program, before the
// subcommand or after it.
TEST(DiagnoseCli, TheProgramHasNoTestSettings) {
    const std::vector<std::vector<std::string>> cases = {
        {"diagnose", "/dev/null", "--sys-root", "/tmp"},
        {"diagnose", "/dev/null", "--dev-root", "/tmp"},
        {"diagnose", "/dev/null", "--cycle-pause-ms", "0"},
        {"qtest", "/dev/null", "--sys-root", "/tmp"},
        {"qtest", "/dev/null", "--cycle-pause-ms", "0"},
        {"--sys-root", "/tmp", "list"},
        {"--cycle-pause-ms", "0", "diagnose", "/dev/null"},
    };
    for (const auto& c : cases) {
        const CliRun run = runProgram(QUILVORN_CLI_PATH, c);
        SCOPED_TRACE(run.err);
        EXPECT_EQ(run.exitCode, 2);
        EXPECT_TRUE(has(run.err, "quilvorn-cli: ")) << run.err;
        EXPECT_EQ(run.out, "");
    }
}

class DiagnoseCliOnMedia : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string why = deviceFixturesUnavailableReason();
        if (!why.empty()) {
            GTEST_SKIP() << why;
        }
    }

    std::optional<LoopDevice> loop(std::string* why) {
        return LoopDevice::create(kMediumBytes, why, "/dev/shm");
    }
    static std::vector<std::byte> contents(const fs::path& file) {
        std::ifstream in(file, std::ios::binary);
        std::vector<char> bytes((std::istreambuf_iterator<char>(in)), {});
        std::vector<std::byte> out(bytes.size());
        std::transform(bytes.begin(), bytes.end(), out.begin(),
                       [](char c) { return static_cast<std::byte>(c); });
        return out;
    }
};

TEST_F(DiagnoseCliOnMedia, CleanMediumExits0WithThePageLogLines) {
    std::string why;
    auto medium = loop(&why);
    QUILVORN_SKIP_UNLESS(medium, why);

    const CliRun run =
        runCli(args({"diagnose", "--allow-fixed", "--yes", "--full", "--pattern", "0x3C", "--json"},
                    medium->devicePath()));

    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(lines(run.err),
              (std::vector<std::string>{
                  "info: Trying to determine addressable size of media.",
                  "info: Addressable size is:8388608 bytes,8.0MB.", "info: Test started.",
                  "info: Test finished.",
                  "info: Test completed with no errors found, if you encounter any further "
                  "problems, please contact your flash card manufacturer, and/or your camera "
                  "service center."}));
    const auto all = events(run.out);
    ASSERT_EQ(all.size(), 2u) << run.out;
    EXPECT_EQ(all[0]["event"], "started");
    EXPECT_EQ(all[0]["totalSectors"], kMediumBytes / kSector);
    EXPECT_EQ(all[0]["unit"], "sector");
    EXPECT_EQ(all[0]["passes"], nlohmann::json::parse(R"([{"kind":"write","fill":60},)"
                                                      R"({"kind":"read","fill":60}])"));
    EXPECT_EQ(all[1], nlohmann::json::parse(R"({"event":"finished","errors":0})"));
    const auto data = contents(medium->backingFile());
    EXPECT_EQ(std::count(data.begin(), data.end(), std::byte{0x3C}),
              static_cast<std::ptrdiff_t>(kMediumBytes));
}

TEST_F(DiagnoseCliOnMedia, RefusesAFixedDeviceButAcceptsARemovableOne) {
    std::string why;
    auto medium = loop(&why);
    QUILVORN_SKIP_UNLESS(medium, why);

    const CliRun fixed = runCli(args({"diagnose", "--yes"}, medium->devicePath()));
    EXPECT_EQ(fixed.exitCode, 2);
    EXPECT_TRUE(has(fixed.err, "is not a removable drive; pass --allow-fixed")) << fixed.err;
    EXPECT_FALSE(has(fixed.err, "Test started."));

    // The same loop device seen as a USB card reader through a fixture sysfs tree.
    FakeBlockDevice reader;
    reader.name = "sdx";
    reader.transport = "usb";
    reader.removable = true;
    reader.sizeSectors = kMediumBytes / kSector;
    reader.vendor = "Generic";
    reader.model = "SD Reader";
    reader.devNodeTarget = medium->devicePath();
    FakeBlockDevice emptyReader = reader;
    emptyReader.name = "sdy";
    emptyReader.sizeSectors = 0;
    emptyReader.devNodeTarget.clear();
    SysfsTree tree({reader, emptyReader});
    const auto roots = tree.roots();
    const std::vector<std::string> rootArgs = {"--sys-root", roots.sys.string(), "--dev-root",
                                               roots.dev.string()};
    const CliRun removable =
        runCli(args({"qtest", "--yes", "--quick"}, (roots.dev / "sdx").string(), rootArgs));
    EXPECT_EQ(removable.exitCode, 0) << removable.err;
    EXPECT_TRUE(has(removable.err, "info: Test finished.")) << removable.err;

    // A reader without a card.
    const CliRun noCard =
        runCli(args({"diagnose", "--yes"}, (roots.dev / "sdy").string(), rootArgs));
    EXPECT_EQ(noCard.exitCode, 2);
    EXPECT_TRUE(has(noCard.err, "warning: Empty drive detected.")) << noCard.err;
}

TEST_F(DiagnoseCliOnMedia, ConfirmationNamesTheDeviceAndCancelStartsNothing) {
    std::string why;
    auto medium = loop(&why);
    QUILVORN_SKIP_UNLESS(medium, why);

    const CliRun no = runCli(args({"diagnose", "--allow-fixed"}, medium->devicePath()), "n\n");
    EXPECT_EQ(no.exitCode, 2);
    EXPECT_TRUE(has(no.err, medium->devicePath() + ": not a removable drive, 8.0 MB")) << no.err;
    EXPECT_TRUE(has(no.err, "Test will erase ALL your data on the card/disk, continue any way?"));
    EXPECT_TRUE(has(no.err, "warning: Testing aborted by user.")) << no.err;
    EXPECT_FALSE(has(no.err, "Test started."));

    // Q-Test logs nothing on cancel; no answer at all counts as no.
    const CliRun quiet = runCli(args({"qtest", "--allow-fixed"}, medium->devicePath()));
    EXPECT_EQ(quiet.exitCode, 2);
    EXPECT_FALSE(has(quiet.err, "Testing aborted by user.")) << quiet.err;

    const CliRun yes = runCli(args({"qtest", "--allow-fixed"}, medium->devicePath()), "y\n");
    EXPECT_EQ(yes.exitCode, 0) << yes.err;
}

TEST_F(DiagnoseCliOnMedia, MountedMediumIsRefusedUnlessUnmountIsGiven) {
    std::string why;
    auto medium = loop(&why);
    QUILVORN_SKIP_UNLESS(medium, why);
    if (runCli({"--help"}).exitCode != 0 ||
        std::system(("mkfs.ext4 -q -F " + medium->devicePath() + " >/dev/null 2>&1").c_str()) !=
            0) {
        GTEST_SKIP() << "mkfs.ext4 is not available";
    }
    const fs::path mountPoint =
        fs::temp_directory_path() / ("quilvorn-mnt-" + std::to_string(::getpid()));
    fs::create_directories(mountPoint);
    if (::mount(medium->devicePath().c_str(), mountPoint.c_str(), "ext4", 0, nullptr) != 0) {
        fs::remove(mountPoint);
        GTEST_SKIP() << "cannot mount ext4 here";
    }

    const CliRun refused =
        runCli(args({"diagnose", "--allow-fixed", "--yes"}, medium->devicePath()));
    EXPECT_EQ(refused.exitCode, 2);
    EXPECT_TRUE(
        has(refused.err, "has mounted file systems (" + mountPoint.string() + "); pass --unmount"))
        << refused.err;

    const CliRun unmounted =
        runCli(args({"diagnose", "--allow-fixed", "--yes", "--unmount"}, medium->devicePath()));
    EXPECT_EQ(unmounted.exitCode, 0) << unmounted.err;
    EXPECT_TRUE(has(unmounted.err, "info: Unmounted " + mountPoint.string() + "."));
    ::umount2(mountPoint.c_str(), MNT_DETACH); // in case the run failed to
    fs::remove(mountPoint);
}

SimCardConfig cardWithBadSectors() {
    SimCardConfig config;
    config.advertisedBytes = kMediumBytes;
    config.readErrors = {{1000 * kSector, 1003 * kSector}};
    config.corrupt = {{5000 * kSector + 9, 5000 * kSector + 10}};
    return config;
}

TEST_F(DiagnoseCliOnMedia, BadRangeIsReportedAndExits1) {
    std::string why;
    auto card = SimulatedCard::create(cardWithBadSectors(), &why);
    QUILVORN_SKIP_UNLESS(card, why);

    const CliRun run =
        runCli(args({"diagnose", "--allow-fixed", "--yes", "--full", "--err-limit", "10", "--json"},
                    card->devicePath()));

    EXPECT_EQ(run.exitCode, 1) << run.err;
    for (const char* line :
         {"error: Error sector: 1000 (Input/output error)",
          "error: Error sector: 1001 (Input/output error)",
          "error: Error sector: 1002 (Input/output error)", "info: Test finished."}) {
        EXPECT_TRUE(has(run.err, line)) << line << "\n" << run.err;
    }
    EXPECT_TRUE(has(run.err, "error: Error sector: 5000 (verify failed: expected 0x")) << run.err;
    EXPECT_FALSE(has(run.err, "no errors found"));
    const auto all = events(run.out);
    ASSERT_EQ(all.size(), 6u) << run.out;
    EXPECT_EQ(all[1]["sector"], 1000);
    EXPECT_EQ(all[1]["kind"], "read");
    EXPECT_EQ(all[1]["code"], EIO);
    EXPECT_EQ(all[4]["sector"], 5000);
    EXPECT_EQ(all[4]["kind"], "verify");
    EXPECT_EQ(all[5], nlohmann::json::parse(R"({"event":"finished","errors":4})"));

    // With the default stop at the first error the run ends there.
    const CliRun stopped =
        runCli(args({"qtest", "--allow-fixed", "--yes", "--json"}, card->devicePath()));
    EXPECT_EQ(stopped.exitCode, 1) << stopped.err;
    const auto end = events(stopped.out);
    ASSERT_FALSE(end.empty());
    EXPECT_EQ(end.back(), nlohmann::json::parse(R"({"event":"stopped","errors":1})"));
    EXPECT_FALSE(has(stopped.err, "Test finished."));
    // Its last line says so and names the option that goes on after errors.
    const std::string err = stopped.err.substr(0, stopped.err.find_last_not_of('\n') + 1);
    EXPECT_EQ(err.substr(err.rfind('\n') + 1),
              "error: Test stopped at the first error (the default); --err-limit N goes on until "
              "more than N errors.");
}

TEST_F(DiagnoseCliOnMedia, InterruptAbortsWithStatus130) {
    std::string why;
    SimCardConfig config;
    config.advertisedBytes = kMediumBytes;
    config.bandwidthBytesPerSecond = 2u << 20; // a few seconds for the whole test
    auto card = SimulatedCard::create(config, &why);
    QUILVORN_SKIP_UNLESS(card, why);

    const CliRun run =
        runCli(args({"diagnose", "--allow-fixed", "--yes", "--json"}, card->devicePath()), {},
               CliSignalWhen{"info: Test started.", SIGINT});

    EXPECT_EQ(run.exitCode, 130) << run.err;
    EXPECT_TRUE(has(run.err, "info: Test aborted by user.")) << run.err;
    const auto all = events(run.out);
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(all.back(), nlohmann::json::parse(R"({"event":"aborted","errors":0})"));
}

// The card is pulled during the run: its reader reports a size of 0 and reads past the new end
// move nothing. The run ends there, says so, and counts nothing as a bad sector.
TEST_F(DiagnoseCliOnMedia, CardPulledDuringTheRunEndsItAsRemoved) {
    std::string why;
    SimCardConfig config;
    config.advertisedBytes = kMediumBytes;
    config.bandwidthBytesPerSecond = 4u << 20; // a few seconds for the whole test
    auto card = SimulatedCard::create(config, &why);
    QUILVORN_SKIP_UNLESS(card, why);
    std::string resized = "not resized";

    const CliRun run =
        runCli(args({"diagnose", "--allow-fixed", "--yes", "--full", "--json"}, card->devicePath()),
               {}, CliSignalWhen{"info: Test started.", 0, [&] { resized = card->resize(0); }});

    EXPECT_EQ(resized, "");
    EXPECT_EQ(run.exitCode, 1) << run.err;
    EXPECT_TRUE(has(run.err, "error: The card was removed.")) << run.err;
    EXPECT_FALSE(has(run.err, "Error sector")) << run.err;
    EXPECT_FALSE(has(run.err, "no errors found")) << run.err;
    const auto all = events(run.out);
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(all.back()["event"], "removed") << run.out;
    EXPECT_EQ(all.back()["errors"], 0) << run.out;
}

} // namespace
} // namespace quilvorn::testing
