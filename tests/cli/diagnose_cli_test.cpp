#include "card_freeze.h"
#include "cli_runner.h"
#include "engines/diag/diag_texts.h"
#include "storage/raw_device.h"
#include "support/simulated_media.h"
#include "support/sysfs_tree.h"

#include <algorithm>
#include <csignal>
#include <cstring>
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

// Usage errors exit 2 before anything is opened; the message names what is wrong. The quick
// test's passes are fixed, so it takes no option that would change them, and a full test needs
// at least one pass.
TEST(DiagnoseCli, BadFlagsExit2) {
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    for (const auto& bad : std::vector<Case>{
             {{"diagnose", "/dev/null", "--cycles", "0"}, "Value 0 not in range 1 to 100"},
             {{"diagnose", "/dev/null", "--cycles", "101"}, "Value 101 not in range 1 to 100"},
             {{"diagnose", "/dev/null", "--cycles", "abc"}, "abc is not a whole number"},
             {{"diagnose", "/dev/null", "--cycles", "2.5"}, "2.5 is not a whole number"},
             {{"diagnose", "/dev/null", "--pattern", "0x123"}, "use random, stamped or 0xHH"},
             {{"diagnose", "/dev/null", "--pattern", "AA"}, "use random, stamped or 0xHH"},
             {{"diagnose", "/dev/null", "--err-limit", "0"}, "Value 0 not in range 1 to 100"},
             {{"diagnose", "/dev/null", "--err-limit", "x"}, "x is not a whole number"},
             {{"diagnose", "/dev/null", "--stop-at-error", "--err-limit", "3"}, "excludes"},
             {{"diagnose", "/dev/null", "--quick", "--full"}, "excludes"},
             {{"diagnose", "/dev/null", "--read-only", "--write-only"}, "excludes"},
             {{"qtest", "/dev/null", "--pattern", "0x55"}, "--pattern"},
             {{"qtest", "/dev/null", "--read-only", "--yes"}, "--read-only"},
             {{"qtest", "/dev/null", "--no-verify", "--yes"}, "--no-verify"},
             {{"qtest", "/dev/null", "--write-only", "--yes"}, "--write-only"},
             {{"qtest", "/dev/null", "--cycles", "2"}, "--cycles"}}) {
        SCOPED_TRACE(bad.args[2]);
        const CliRun run = runCli(bad.args);
        EXPECT_EQ(run.exitCode, 2);
        EXPECT_TRUE(has(run.err, bad.message)) << run.err;
        EXPECT_EQ(run.out, "");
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
    EXPECT_EQ(all[1], nlohmann::json::parse(R"({"event":"finished","errors":0,"badUnits":0})"));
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

// A card that stops answering mid-run: the log says so once no unit has completed for the limit
// (30 s; shortened here), and the run ends as soon as the card lets go, as a failure.
TEST_F(DiagnoseCliOnMedia, CardThatStopsAnsweringIsReportedAndEndsTheRun) {
    std::string why;
    SimCardConfig config;
    config.advertisedBytes = kMediumBytes;
    // Fast enough that every transfer ends well within the limit: only the freeze is silence.
    config.bandwidthBytesPerSecond = 40'000'000;
    auto card = SimulatedCard::create(config, &why);
    QUILVORN_SKIP_UNLESS(card, why);
    CardFreeze freeze(card->serverPid());

    const CliRun run = runCli(args({"diagnose", "--allow-fixed", "--yes", "--json"},
                                   card->devicePath(), {"--card-silence-ms", "600"}),
                              {}, CliSignalWhen{"info: Test started.", SIGINT, [&] {
                                                    freeze.freezeFor(std::chrono::seconds(3));
                                                }});

    EXPECT_EQ(run.exitCode, 1) << run.err;
    EXPECT_TRUE(has(run.err, "error: The card has not answered for 30 s")) << run.err;
    EXPECT_TRUE(has(run.err, "error: Test ended because the card stopped answering")) << run.err;
    // No user stopped it.
    EXPECT_FALSE(has(run.err, "aborted")) << run.err;
    EXPECT_FALSE(has(run.err, "Stopping after")) << run.err;
    const auto all = events(run.out);
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(all.back()["event"], "stopped");
    EXPECT_EQ(all.back()["endedAt"], "cardSilent");
}

// A device path given with a byte that is not UTF-8 (a link to the card) comes out as U+FFFD
// in the JSON events instead of ending the program.
TEST_F(DiagnoseCliOnMedia, DevicePathThatIsNotUtf8IsReplacedInTheJson) {
    std::string why;
    auto medium = loop(&why);
    QUILVORN_SKIP_UNLESS(medium, why);
    const fs::path link =
        fs::temp_directory_path() / ("quilvorn-card\xff-" + std::to_string(::getpid()));
    fs::create_symlink(medium->devicePath(), link);

    const CliRun run =
        runCli(args({"diagnose", "--allow-fixed", "--yes", "--full", "--json"}, link.string()));
    fs::remove(link);

    EXPECT_EQ(run.exitCode, 0) << run.err;
    const auto all = events(run.out);
    ASSERT_EQ(all.size(), 2u) << run.out;
    EXPECT_EQ(all[0]["device"], (fs::temp_directory_path() /
                                 ("quilvorn-card\xef\xbf\xbd-" + std::to_string(::getpid())))
                                    .string());
    EXPECT_EQ(all[1]["event"], "finished");
}

// A medium another program holds (here: opened for writing, as a running test has it) is
// refused before the erase question, and nothing is written.
TEST_F(DiagnoseCliOnMedia, BusyMediumIsRefusedBeforeAnyQuestion) {
    std::string why;
    auto medium = loop(&why);
    QUILVORN_SKIP_UNLESS(medium, why);
    auto holder = storage::RawDevice::open(medium->devicePath(), storage::AccessMode::ReadWrite);
    ASSERT_TRUE(holder) << holder.error().message();

    for (const char* command : {"diagnose", "qtest"}) {
        SCOPED_TRACE(command);
        const CliRun run = runCli(args({command, "--allow-fixed"}, medium->devicePath()), "y\n");
        EXPECT_EQ(run.exitCode, 2);
        EXPECT_TRUE(has(run.err, "error: The card is in use by another program")) << run.err;
        EXPECT_FALSE(has(run.err, "Test will erase")) << run.err;
    }
    const auto data = contents(medium->backingFile());
    EXPECT_EQ(std::count(data.begin(), data.end(), std::byte{0}),
              static_cast<std::ptrdiff_t>(kMediumBytes));
}

// Three sectors that cannot be read, one that reads back altered, and one that can be written
// neither (so that it fails its verify too: one bad sector, two errors).
SimCardConfig cardWithBadSectors() {
    SimCardConfig config;
    config.advertisedBytes = kMediumBytes;
    config.readErrors = {{1000 * kSector, 1003 * kSector}};
    config.corrupt = {{5000 * kSector + 9, 5000 * kSector + 10}};
    config.writeErrors = {{12000 * kSector, 12001 * kSector}};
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
         {"error: Error sector: 12000 (write failed: Input/output error)",
          "error: Error sector: 1000 (read failed: Input/output error)",
          "error: Error sector: 1001 (read failed: Input/output error)",
          "error: Error sector: 1002 (read failed: Input/output error)", "info: Test finished."}) {
        EXPECT_TRUE(has(run.err, line)) << line << "\n" << run.err;
    }
    EXPECT_TRUE(has(run.err, "error: Error sector: 5000 (verify failed: expected 0x")) << run.err;
    EXPECT_FALSE(has(run.err, "no errors found"));
    // The last line counts the bad sectors: the one that failed on write and on read once.
    EXPECT_EQ(lines(run.err).back(), "error: Test completed with 5 bad sectors found.") << run.err;
    const auto all = events(run.out);
    ASSERT_EQ(all.size(), 8u) << run.out;
    EXPECT_EQ(all[1]["sector"], 12000);
    EXPECT_EQ(all[1]["kind"], "write");
    EXPECT_EQ(all[2]["sector"], 1000);
    EXPECT_EQ(all[2]["kind"], "read");
    EXPECT_EQ(all[2]["code"], EIO);
    EXPECT_EQ(all[5]["sector"], 5000);
    EXPECT_EQ(all[5]["kind"], "verify");
    EXPECT_EQ(all[6]["sector"], 12000);
    EXPECT_EQ(all[6]["kind"], "verify");
    EXPECT_EQ(all[7], nlohmann::json::parse(R"({"event":"finished","errors":6,"badUnits":5})"));
}

// The end of the card is tested like the rest: a last sector, or a last partial track, that
// fails to read or to write is an error of the full test, the test by blocks and the quick
// test, and the size probe that cannot read the end says so, also when the run itself only
// writes.
TEST_F(DiagnoseCliOnMedia, UnreadableOrUnwritableEndIsNeverClean) {
    constexpr std::uint64_t kLast = kMediumBytes / kSector - 1;
    constexpr std::uint64_t kTailStart = kMediumBytes / (63 * kSector) * 63; // after whole tracks
    struct Case {
        const char* name;
        std::vector<std::string> command;
        bool writeFault; // else the sectors fail to read
        std::uint64_t faultFirst;
        std::string errorLine; // empty: the run itself finds nothing
    };
    const std::string probeLine = "error: The card cannot be read beyond ";
    const Case cases[] = {
        {"FullReadsLast", {"diagnose", "--full"}, false, kLast, std::to_string(kLast)},
        {"FullWritesLast", {"diagnose", "--full"}, true, kLast, std::to_string(kLast)},
        {"QuickReadsLast", {"diagnose", "--quick"}, false, kLast, std::to_string(kTailStart)},
        {"QuickWritesLast", {"diagnose", "--quick"}, true, kLast, std::to_string(kTailStart)},
        {"QTestReadsTrack", {"qtest"}, false, kTailStart, std::to_string(kTailStart)},
        {"QTestWritesLast", {"qtest"}, true, kLast, std::to_string(kTailStart)},
        {"WriteOnlyReadsLast", {"diagnose", "--full", "--write-only"}, false, kLast, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SimCardConfig config;
        config.advertisedBytes = kMediumBytes;
        (c.writeFault ? config.writeErrors
                      : config.readErrors) = {{c.faultFirst * kSector, kMediumBytes}};
        std::string why;
        auto card = SimulatedCard::create(config, &why);
        QUILVORN_SKIP_UNLESS(card, why);
        std::vector<std::string> command = c.command;
        command.insert(command.end(), {"--allow-fixed", "--yes", "--json"});

        const CliRun run = runCli(args(command, card->devicePath()));

        EXPECT_EQ(run.exitCode, 1) << run.err;
        EXPECT_FALSE(has(run.err, "no errors found")) << run.err;
        EXPECT_EQ(has(run.err, probeLine + std::to_string(c.faultFirst * kSector) + " bytes"),
                  !c.writeFault)
            << run.err;
        if (c.errorLine.empty()) {
            EXPECT_EQ(lines(run.err).back(),
                      std::string("error: ") + engines::diag_text::kUnreadableTailEnd)
                << run.err;
            const auto all = events(run.out);
            ASSERT_FALSE(all.empty());
            EXPECT_EQ(all.back()["unreadableTail"], true);
        } else {
            EXPECT_TRUE(has(run.err, "error: Error sector: " + c.errorLine + " (")) << run.err;
        }
    }
}

// A write-protected card is refused with the reason before the erase question, by both
// commands; a test that only reads still runs.
TEST_F(DiagnoseCliOnMedia, WriteProtectedCardIsRefusedBeforeAnyQuestion) {
    std::string why;
    auto medium = loop(&why);
    QUILVORN_SKIP_UNLESS(medium, why);
    ASSERT_EQ(medium->setWriteProtected(), "");

    for (const char* command : {"diagnose", "qtest"}) {
        SCOPED_TRACE(command);
        const CliRun run = runCli(args({command, "--allow-fixed"}, medium->devicePath()), "y\n");
        EXPECT_EQ(run.exitCode, 2);
        EXPECT_TRUE(has(run.err, "error: The card is write-protected")) << run.err;
        EXPECT_FALSE(has(run.err, "Test will erase")) << run.err;
        EXPECT_FALSE(has(run.err, "Error sector")) << run.err;
    }
    const CliRun reading =
        runCli(args({"diagnose", "--allow-fixed", "--read-only"}, medium->devicePath()));
    EXPECT_EQ(reading.exitCode, 0) << reading.err;
}

// A card smaller than one cylinder is a card, too small to test, not an empty reader.
TEST_F(DiagnoseCliOnMedia, CardSmallerThanACylinderIsTooSmallToTest) {
    std::string why;
    auto medium = LoopDevice::create(4u << 20, &why, "/dev/shm");
    QUILVORN_SKIP_UNLESS(medium, why);

    const CliRun run = runCli(args({"qtest", "--allow-fixed", "--yes"}, medium->devicePath()));

    EXPECT_EQ(run.exitCode, 2);
    EXPECT_TRUE(has(run.err, std::string("error: ") + engines::diag_text::kTooSmall)) << run.err;
    EXPECT_FALSE(has(run.err, "No flash card")) << run.err;
}

// A run that ends on the error rule says which rule ended it, how many distinct units were bad,
// and how to go on.
TEST_F(DiagnoseCliOnMedia, RunEndedByTheErrorRuleSaysWhyAndHowToGoOn) {
    std::string why;
    auto card = SimulatedCard::create(cardWithBadSectors(), &why);
    QUILVORN_SKIP_UNLESS(card, why);
    struct Case {
        std::vector<std::string> flags;
        std::string lastLine;
        const char* endedAt;
        int errors;
        int badUnits;
    };
    const std::vector<Case> cases = {
        // The default: the first error (the write of block 190, sector 11970) ends the run.
        {{"qtest"},
         "error: Test stopped at the first error with 1 bad block found. To go on past errors, "
         "pass --err-limit N: the test then ends when there are more than N.",
         "firstError",
         1,
         1},
        // Write 12000, reads 1000 to 1002: the fourth error passes the limit of 3.
        {{"diagnose", "--full", "--err-limit", "3"},
         "error: Test stopped with 4 bad sectors found, more than the limit of 3 errors. To go "
         "on, pass a larger --err-limit (at most 100).",
         "errorLimit",
         4,
         4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.flags[0]);
        std::vector<std::string> flags = c.flags;
        flags.insert(flags.end(), {"--allow-fixed", "--yes", "--json"});
        const CliRun run = runCli(args(flags, card->devicePath()));

        EXPECT_EQ(run.exitCode, 1) << run.err;
        EXPECT_EQ(lines(run.err).back(), c.lastLine) << run.err;
        EXPECT_FALSE(has(run.err, "Test finished."));
        const auto end = events(run.out);
        ASSERT_FALSE(end.empty());
        nlohmann::json expected = {{"event", "stopped"},
                                   {"errors", c.errors},
                                   {"badUnits", c.badUnits},
                                   {"endedAt", c.endedAt}};
        EXPECT_EQ(end.back(), expected);
    }
}

// At the largest limit there is no larger one to suggest.
TEST_F(DiagnoseCliOnMedia, RunEndedAtTheLargestErrorLimitSuggestsNoLargerOne) {
    SimCardConfig config;
    config.advertisedBytes = kMediumBytes;
    config.readErrors = {{1000 * kSector, 1120 * kSector}};
    std::string why;
    auto card = SimulatedCard::create(config, &why);
    QUILVORN_SKIP_UNLESS(card, why);

    const CliRun run = runCli(
        args({"diagnose", "--full", "--err-limit", "100", "--allow-fixed", "--yes", "--json"},
             card->devicePath()));

    EXPECT_EQ(run.exitCode, 1) << run.err;
    EXPECT_EQ(lines(run.err).back(),
              "error: Test stopped with 101 bad sectors found, more than the limit of 100 "
              "errors, the largest --err-limit there is.")
        << run.err;
    EXPECT_FALSE(has(run.err, "a larger --err-limit"));
}

// A card of 8 MB that holds 2: every address from 2 MB on lands on one below it.
TEST_F(DiagnoseCliOnMedia, StampedPatternNamesTheSharedSectorsAndTheRealCapacity) {
    SimCardConfig config;
    config.advertisedBytes = kMediumBytes;
    config.realBytes = 2 << 20;
    std::string why;
    auto card = SimulatedCard::create(config, &why);
    QUILVORN_SKIP_UNLESS(card, why);

    const CliRun run = runCli(args({"diagnose", "--allow-fixed", "--yes", "--full", "--pattern",
                                    "stamped", "--err-limit", "10", "--json"},
                                   card->devicePath()));

    EXPECT_EQ(run.exitCode, 1) << run.err;
    for (const char* line :
         {"error: Error sector: 0 (Sector 0 holds the data written to sector 12288, and so do "
          "the next 4095 sectors",
          "error: Error sector: 4096 (Sector 4096 holds the data written to sector 12288, and "
          "so do the next 4095 sectors",
          "info: Good sectors: 4096 of 16384 checked.",
          "info: Everything is good up to 0 MB (0 bytes).",
          "warning: Fake capacity: the card holds about 2 MB, not 8 MB", "info: Test finished."}) {
        EXPECT_TRUE(has(run.err, line)) << line << "\n" << run.err;
    }
    const auto all = events(run.out);
    ASSERT_GE(all.size(), 3u) << run.out;
    EXPECT_EQ(all[0]["passes"],
              nlohmann::json::parse(R"([{"kind":"write","fill":0,"stamped":true},)"
                                    R"({"kind":"read","fill":0,"stamped":true}])"));
    EXPECT_EQ(all[1]["sectors"], 4096);
    const nlohmann::json& stamps = all[all.size() - 2];
    EXPECT_EQ(stamps["event"], "stamps");
    EXPECT_EQ(stamps["storedBytes"], 2 << 20);
    EXPECT_EQ(stamps["aliasSeen"], true);
    EXPECT_EQ(all.back(), nlohmann::json::parse(R"({"event":"finished","errors":3,"badUnits":3})"));

    // The Q-Test has its fixed bytes: no pattern is taken.
    const CliRun quick = runCli(
        args({"qtest", "--allow-fixed", "--yes", "--pattern", "stamped"}, card->devicePath()));
    EXPECT_EQ(quick.exitCode, 2) << quick.err;
}

// Ctrl-C, SIGTERM and SIGHUP (a closed terminal) stop the run as the page's Stop does: it
// ends with its closing lines and final event, and the status names the signal.
TEST_F(DiagnoseCliOnMedia, StopSignalsAbortWithClosingLinesAndEvent) {
    std::string why;
    SimCardConfig config;
    config.advertisedBytes = kMediumBytes;
    config.bandwidthBytesPerSecond = 2u << 20; // a few seconds for the whole test
    auto card = SimulatedCard::create(config, &why);
    QUILVORN_SKIP_UNLESS(card, why);

    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(::strsignal(signal));
        const CliRun run =
            runCli(args({"diagnose", "--allow-fixed", "--yes", "--json"}, card->devicePath()), {},
                   CliSignalWhen{"info: Test started.", signal});

        EXPECT_EQ(run.exitCode, 128 + signal) << run.err;
        EXPECT_TRUE(has(run.err, "info: Test aborted by user.")) << run.err;
        const auto all = events(run.out);
        ASSERT_FALSE(all.empty());
        nlohmann::json expected = {
            {"event", "aborted"}, {"errors", 0}, {"badUnits", 0}, {"signal", signal}};
        EXPECT_EQ(all.back(), expected);
    }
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
