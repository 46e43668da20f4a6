// A desktop user runs the command line without root: the raw medium comes through udisks2 once
// polkit agrees. The system bus, udev, polkit and udisks2 are the real ones, started by the
// fixture; the program runs as an unprivileged test user.

#include "cli/cli_runner.h"
#include "storage/aligned_buffer.h"
#include "storage/mounts.h"
#include "storage/raw_device.h"
#include "support/simulated_media.h"
#include "support/system_services.h"

#include <fstream>
#include <gtest/gtest.h>
#include <random>
#include <sys/mount.h>
#include <unistd.h>

namespace quilvorn::testing {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kSector = 512;

bool has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// The lines that begin with prefix, in their order. Searching backwards from position 0 can match
// at the start of a line only, so "error: " in the middle of a line does not count.
std::vector<std::string> lines(const std::string& text, const std::string& prefix) {
    std::vector<std::string> found;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(prefix, 0) == 0) {
            found.push_back(line);
        }
    }
    return found;
}

// Fills the medium with bytes from seed, as root, so that any change shows.
void fill(const std::string& device, unsigned seed) {
    // Writes go in steps of the 1 MiB buffer, so the size has to be a whole number of MiB: a
    // medium of 16 MiB takes 16 writes. The same seed gives the same bytes, as each byte is the
    // low eight bits of the next number drawn. A failed ASSERT ends this function and marks the
    // test failed, but the caller goes on.
    auto raw = storage::RawDevice::open(device, storage::AccessMode::ReadWrite);
    ASSERT_TRUE(raw) << raw.error().message();
    storage::AlignedBuffer buffer(1 << 20);
    std::mt19937 random(seed);
    for (std::uint64_t at = 0; at < raw->sizeBytes(); at += buffer.size()) {
        for (auto& b : buffer.span()) {
            b = static_cast<std::byte>(random());
        }
        ASSERT_TRUE(raw->writeAt(at, buffer.span()));
    }
    ASSERT_EQ(::fsync(raw->fd()), 0);
}

// Folds each byte into a 64-bit sum by xor and a multiplication. The factor is odd, so the
// multiplication modulo 2^64 loses nothing and a single changed byte always gives another sum.
// Returns 0 when the device cannot be opened or read.
std::uint64_t checksum(const std::string& device) {
    auto raw = storage::RawDevice::open(device, storage::AccessMode::ReadOnly);
    if (!raw) {
        return 0;
    }
    storage::AlignedBuffer buffer(1 << 20);
    std::uint64_t sum = 1469598103934665603ull;
    for (std::uint64_t at = 0; at < raw->sizeBytes(); at += buffer.size()) {
        if (!raw->readAt(at, buffer.span())) {
            return 0;
        }
        for (const auto b : buffer.span()) {
            sum = (sum ^ static_cast<std::uint64_t>(b)) * 1099511628211ull;
        }
    }
    return sum;
}

// The value of one tag on the device, without its line end, or an empty string when blkid prints
// none. -p probes the device itself and not blkid's cache, so a format that has just finished is
// seen.
std::string blkid(const std::string& device, const char* tag) {
    const CliRun run = runProgram("/usr/sbin/blkid", {"-p", "-s", tag, "-o", "value", device});
    std::string value = run.out;
    while (!value.empty() && value.back() == '\n') {
        value.pop_back();
    }
    return value;
}

class DesktopUser : public ::testing::Test {
protected:
    // A skip in SetUp keeps the test body from running, so the tests can use m_services without a
    // null check. Each test gets services of its own, which lets one stop udisks2 or set a rule
    // without touching the next.
    void SetUp() override {
        std::string why = deviceFixturesUnavailableReason();
        if (!why.empty()) {
            GTEST_SKIP() << why;
        }
        m_services = SystemServices::start(&why);
        if (!m_services) {
            GTEST_SKIP() << why;
        }
    }

    // A loop device udisks2 knows, holding bytes of seed (0: zeros).
    std::optional<LoopDevice> medium(std::uint64_t sizeBytes, unsigned seed) {
        // The bytes are written before the device is announced, so udisks2 is told of the medium
        // with its final content. The checks are EXPECT because ASSERT cannot leave a function
        // that returns a value; a test therefore asserts the returned loop itself before using it.
        std::string why;
        auto loop = LoopDevice::create(sizeBytes, &why);
        EXPECT_TRUE(loop) << why;
        if (loop) {
            if (seed != 0) {
                fill(loop->devicePath(), seed);
            }
            EXPECT_TRUE(m_services->announce(loop->devicePath(), &why)) << why;
        }
        return loop;
    }

    // Without this call a test runs under the polkit defaults, which the refusal test relies on.
    void allow(PolkitRule rule) {
        std::string why;
        ASSERT_TRUE(m_services->setRule(rule, &why)) << why;
    }

    UserRun cliAsUser(const std::vector<std::string>& args) {
        std::vector<std::string> argv = {QUILVORN_CLI_PATH};
        argv.insert(argv.end(), args.begin(), args.end());
        return m_services->runAsUser(argv);
    }

    std::unique_ptr<SystemServices> m_services;
};

TEST_F(DesktopUser, DiagnoseOfABadCardReportsWhatARootRunReports) {
    SimCardConfig config;
    config.advertisedBytes = 16ull << 20;
    // Ranges are in bytes and exclude their end: 1000 * 512 to 1003 * 512 covers sectors 1000,
    // 1001 and 1002, and the corrupt range is the single byte 9 of sector 5000. Together that
    // makes the four error sectors expected below.
    config.readErrors = {{1000 * kSector, 1003 * kSector}};
    config.corrupt = {{5000 * kSector + 9, 5000 * kSector + 10}};
    std::string why;
    auto card = SimulatedCard::create(config, &why);
    QUILVORN_SKIP_UNLESS(card, why);
    ASSERT_TRUE(m_services->announce(card->devicePath(), &why)) << why;
    allow(PolkitRule::Allow);

    const std::vector<std::string> args = {"diagnose", card->devicePath(), "--allow-fixed",
                                           "--yes",    "--full",           "--pattern",
                                           "0x5A",     "--err-limit",      "10",
                                           "--json"};
    const CliRun asRoot = runProgram(QUILVORN_CLI_PATH, args);
    ASSERT_TRUE(m_services->announce(card->devicePath(), &why)) << why;
    const UserRun asUser = cliAsUser(args);

    EXPECT_EQ(asRoot.exitCode, 1) << asRoot.err;
    EXPECT_EQ(asUser.exitCode, 1) << asUser.err;
    // On stderr only the error lines are compared, while the JSON on stdout has to be equal as a
    // whole.
    EXPECT_EQ(lines(asUser.err, "error: "), lines(asRoot.err, "error: ")) << asUser.err;
    // Two empty lists would be equal too, so the count shows that the root run did find the bad
    // sectors.
    EXPECT_EQ(lines(asRoot.err, "error: Error sector: ").size(), 4u) << asRoot.err;
    EXPECT_EQ(asUser.out, asRoot.out);
}

TEST_F(DesktopUser, DirectSpeedTestLeavesTheMediumAsItWas) {
    auto loop = medium(32ull << 20, 7);
    ASSERT_TRUE(loop);
    allow(PolkitRule::Allow);
    const std::uint64_t before = checksum(loop->devicePath());

    const UserRun run = cliAsUser({"speed", loop->devicePath(), "--direct", "--json"});

    EXPECT_EQ(run.exitCode, 0) << run.err << run.out;
    EXPECT_TRUE(has(run.out, "\"outcome\":\"finished\"")) << run.out;
    EXPECT_EQ(checksum(loop->devicePath()), before);
}

// The format unmounts what root mounted (another user's mount) and writes one file system.
TEST_F(DesktopUser, FormatGivesAFileSystemThatBlkidReads) {
    struct Case {
        const char* kind;
        const char* label;
        const char* type;
        const char* version;
    };
    // Large enough that mkfs.fat takes FAT32 even where udisks2 passes it no arguments.
    const std::uint64_t size = 600ull << 20;
    // Each round starts with a fresh medium that carries a mounted ext4, so the format has
    // something to unmount and an old signature to replace. The announcement comes after mkfs and
    // mount, when the device is in the state the helper will meet.
    for (const Case& c :
         {Case{"fat32", "CARDTEST", "vfat", "FAT32"}, Case{"exfat", "BENCH", "exfat", ""}}) {
        SCOPED_TRACE(c.kind);
        auto loop = medium(size, 0);
        ASSERT_TRUE(loop);
        const CliRun made = runProgram("/usr/sbin/mkfs.ext4", {"-q", "-F", loop->devicePath()});
        ASSERT_EQ(made.exitCode, 0) << made.err;
        const fs::path mountPoint = m_services->userFolder().parent_path() / "mnt";
        fs::create_directories(mountPoint);
        ASSERT_EQ(::mount(loop->devicePath().c_str(), mountPoint.c_str(), "ext4", 0, nullptr), 0);
        std::string why;
        ASSERT_TRUE(m_services->announce(loop->devicePath(), &why)) << why;
        allow(PolkitRule::Allow);

        const UserRun run = m_services->runAsUser(
            {QUILVORN_ACCESS_HELPER_PATH, "format", loop->devicePath(), c.kind, c.label});

        EXPECT_EQ(run.exitCode, 0) << run.out << run.err << m_services->log("udisksd");
        // The check is turned round: unmounting must fail here, since the format should have done
        // it already. If it works, the test fails, but the mount is gone and the next round can
        // use the folder again.
        if (::umount2(mountPoint.c_str(), MNT_DETACH) == 0) {
            ADD_FAILURE() << "the file system was still mounted";
        }
        EXPECT_EQ(blkid(loop->devicePath(), "TYPE"), c.type);
        EXPECT_EQ(blkid(loop->devicePath(), "LABEL"), c.label);
        // An empty version means that none is expected, as for exFAT; for FAT it tells FAT32 from
        // the smaller FAT types.
        if (*c.version != '\0') {
            EXPECT_EQ(blkid(loop->devicePath(), "VERSION"), c.version);
        }
    }
}

// A file system unmounted for a test is mounted again: by the program where it was when it
// may mount (root), else by udisks2 where udisks2 mounts the user's media.
TEST_F(DesktopUser, AnUnmountedFileSystemIsMountedAgain) {
    auto loop = medium(64ull << 20, 0);
    ASSERT_TRUE(loop);
    const CliRun made =
        runProgram("/usr/sbin/mkfs.ext4", {"-q", "-F", "-L", "PHOTOS", loop->devicePath()});
    ASSERT_EQ(made.exitCode, 0) << made.err;
    const fs::path mountPoint = m_services->userFolder().parent_path() / "mnt";
    fs::create_directories(mountPoint);
    ASSERT_EQ(::mount(loop->devicePath().c_str(), mountPoint.c_str(), "ext4", 0, nullptr), 0);
    // This file is the mark that shows later that the same file system came back. The temporary
    // stream closes at the end of the statement, so sync() finds the text already handed to the
    // kernel.
    std::ofstream(mountPoint / "DCIM.txt") << "holiday";
    ::sync();
    std::string why;
    ASSERT_TRUE(m_services->announce(loop->devicePath(), &why)) << why;
    allow(PolkitRule::Allow);
    // Gives an empty path unless the device is mounted exactly once, so a missing mount and a
    // second one both fail the comparisons below.
    const auto mountedAt = [&] {
        const auto now = storage::MountedFilesystemsOf(loop->devicePath());
        return now.size() == 1 ? now[0].mountPoint : fs::path();
    };

    // The root run comes first and has to leave the file system at mountPoint, because the user
    // run starts from that mount, one the user did not make.
    const CliRun asRoot = runProgram(QUILVORN_ACCESS_HELPER_PATH, {"remount", loop->devicePath()});
    EXPECT_EQ(asRoot.exitCode, 0) << asRoot.out;
    EXPECT_EQ(mountedAt(), mountPoint);

    ASSERT_TRUE(m_services->announce(loop->devicePath(), &why)) << why;
    const UserRun asUser =
        m_services->runAsUser({QUILVORN_ACCESS_HELPER_PATH, "remount", loop->devicePath()});
    EXPECT_EQ(asUser.exitCode, 0) << asUser.out << m_services->log("udisksd");
    const fs::path now = mountedAt();
    // Only the parent folder is fixed; the last part of the path is left to udisks2 and then
    // looked up in the helper's output.
    EXPECT_EQ(now.parent_path(), fs::path("/media") / m_services->userName()) << asUser.out;
    EXPECT_TRUE(has(asUser.out, "mounted " + now.string())) << asUser.out;
    std::ifstream photo(now / "DCIM.txt");
    std::string text;
    EXPECT_TRUE(std::getline(photo, text));
    EXPECT_EQ(text, "holiday");
    // The mount made through udisks2 is at a path the test did not choose, so it is removed here
    // by the path found. An empty path means there was no single mount to remove.
    if (!now.empty()) {
        ::umount2(now.c_str(), MNT_DETACH);
    }
}

// No allow() here: polkit decides without a test rule. The checksum is compared once after the
// three commands, so a write by one of them shows.
TEST_F(DesktopUser, WithoutTheRuleEachRunIsRefusedAndTheMediumStaysAsItWas) {
    auto loop = medium(16ull << 20, 11);
    ASSERT_TRUE(loop);
    const std::uint64_t before = checksum(loop->devicePath());
    // Searched for as a part of stderr, so text may follow it, such as the "(not authorized)" that
    // the error sentences can end with.
    const std::string refusal = "Raw access to " + loop->devicePath() +
                                " needs the administrator: polkit asks for the administrator's "
                                "password, and no authentication agent asked for it";
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"diagnose", loop->devicePath(), "--allow-fixed", "--yes"},
             {"qtest", loop->devicePath(), "--allow-fixed", "--yes"},
             {"speed", loop->devicePath(), "--direct"},
         }) {
        SCOPED_TRACE(args[0]);
        const UserRun run = cliAsUser(args);
        EXPECT_EQ(run.exitCode, 2) << run.err;
        EXPECT_TRUE(has(run.err, refusal)) << run.err;
    }
    EXPECT_EQ(checksum(loop->devicePath()), before);
}

TEST_F(DesktopUser, WithoutUDisksTheRefusalSaysSo) {
    auto loop = medium(16ull << 20, 13);
    ASSERT_TRUE(loop);
    // The rule allows the user, so the stopped service is the only thing left to refuse the
    // access, and the sentence has to name it and not polkit.
    allow(PolkitRule::Allow);
    ASSERT_TRUE(m_services->stopUDisks());

    const UserRun run = cliAsUser({"diagnose", loop->devicePath(), "--allow-fixed", "--yes"});

    EXPECT_EQ(run.exitCode, 2) << run.err;
    EXPECT_TRUE(has(run.err, "Raw access to " + loop->devicePath() +
                                 " needs the administrator: udisks2 is not running"))
        << run.err;
}

// At a terminal polkit asks there, through its text agent, for the password.
TEST_F(DesktopUser, AtATerminalPolkitAsksForThePassword) {
    auto loop = medium(16ull << 20, 17);
    ASSERT_TRUE(loop);
    allow(PolkitRule::AskOwnPassword);
    const std::uint64_t before = checksum(loop->devicePath());

    // The password dialog and the program's output are both looked for in run.out, which is why
    // the failure texts print only that.
    const UserRun run = m_services->runAsUserAtTerminal(
        {QUILVORN_CLI_PATH, "speed", loop->devicePath(), "--direct"});

    EXPECT_EQ(run.exitCode, 0) << run.out;
    EXPECT_TRUE(has(run.out, "AUTHENTICATING FOR org.freedesktop.udisks2.open-device")) << run.out;
    // Kept for the process once given.
    EXPECT_EQ(run.passwordQuestions, 1) << run.out;
    EXPECT_EQ(checksum(loop->devicePath()), before);
}

} // namespace
} // namespace quilvorn::testing
