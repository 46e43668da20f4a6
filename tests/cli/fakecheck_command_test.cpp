// quilvorn-cli fakecheck on simulated cards, run as the user runs it: the verdict line, exit
// statuses, the format command, refusals, and the card's data after a stop and after a kill.

#include "card_freeze.h"
#include "cli_runner.h"
#include "engines/fake_test_support.h"
#include "storage/raw_device.h"
#include "storage/run_tool.h"
#include "support/real_capacity_partition.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace quilvorn::testing {
namespace {

// Runs the fakecheck command on simulated cards and judges it from outside, by exit status,
// printed text, the JSON on its last output line and what the card holds afterwards. Tests of data
// safety fill the card where they can, hash it before the run and hash it again after, and count
// the journal files left in a directory of their own. In the stop, kill and silence tests a log
// line of the check times the interruption. The kill tests run the command twice over one journal
// directory, because the second run needs the journal the first one left.
constexpr std::uint64_t kMiB = kMiBytes;

bool has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// Opens the card afresh through its device path for each hash, so no handle stays open while the
// command runs. A card that cannot be opened gives 0.
std::uint64_t cardHash(const SimulatedCard& card) {
    auto device = storage::RawDevice::open(card.devicePath(), storage::AccessMode::ReadOnly);
    return device ? readBackHash(*device) : 0;
}

// Distinct bytes over the real storage, written through the card.
bool fillCard(const SimulatedCard& card) {
    auto device = storage::RawDevice::open(card.devicePath(), storage::AccessMode::ReadWrite);
    if (!device) {
        return false;
    }
    const SimCardConfig& config = card.config();
    // A realBytes of 0 stands for a card whose whole advertised size is real. Filling stops at the
    // real end because on a wrapping card later addresses would land on bytes already written.
    const std::uint64_t end = config.realBytes != 0 ? config.realBytes : config.advertisedBytes;
    storage::AlignedBuffer chunk(kMiB);
    std::uint64_t state = 3;
    for (std::uint64_t at = 0; at < end; at += kMiB) {
        for (std::size_t i = 0; i + 8 <= kMiB; i += 8) {
            // The step is odd, so the state takes 2^64 values before it repeats, and both the
            // xor-shift and the multiplication by an odd number map different states to different
            // words. No two 8-byte words on the card are therefore equal, and data put back at the
            // wrong place changes what is read. The fixed start value gives the same contents on
            // each run.
            state += 0x9e3779b97f4a7c15ull;
            const std::uint64_t word = (state ^ (state >> 31)) * 0xbf58476d1ce4e5b9ull;
            std::memcpy(chunk.data() + i, &word, 8);
        }
        // The last write is cut to what is left: a real size of 28.5 MiB would end with a chunk of
        // 512 KiB.
        if (!device->writeAt(at, chunk.span().first(std::min(kMiB, end - at)))) {
            return false;
        }
    }
    return true;
}

// Leaves out --yes on purpose: a caller either adds it through extra or has to answer the question
// on standard input, as the refusal test does. The simulated card does not count as removable,
// hence --allow-fixed.
std::vector<std::string> fakecheck(const SimulatedCard& card, const JournalDirectory& journals,
                                   std::vector<std::string> extra = {}) {
    std::vector<std::string> all = {"fakecheck", card.devicePath(), "--allow-fixed",
                                    "--journal-dir", journals.path().string()};
    all.insert(all.end(), extra.begin(), extra.end());
    return all;
}

// With --json the result is the last line of the output, so earlier lines are passed over. Empty
// output gives a null value, while a last line that is not JSON makes the parser throw and fails
// the test.
nlohmann::json lastJson(const std::string& out) {
    const auto all = lines(out);
    return all.empty() ? nlohmann::json() : nlohmann::json::parse(all.back());
}

// A card slow enough that a signal lands while the check runs: about a second and a half.
SimCardConfig pacedWrapCard() {
    // The first argument of fakeCard is the advertised size in MiB, the second the real size in
    // bytes: 32 MiB are claimed here and 12 MiB exist.
    SimCardConfig config = fakeCard(32, 12 * kMiB, FakeKind::Wrap);
    config.readBandwidthBytesPerSecond = 48'000'000;
    config.writeBandwidthBytesPerSecond = 24'000'000;
    return config;
}

// One row of the verdict table. The exit code does not tell fake from damaged, since both give 1;
// the verdict string does, and it also decides whether a format command is expected.
struct CliCase {
    const char* name;
    SimCardConfig card;
    const char* verdict;
    std::optional<std::uint64_t> realBytes; // none: null in the JSON
    int exitCode;
};

TEST(FakeCheckCommandTest, JsonLastLineGivesTheVerdictAndTheCardKeepsItsData) {
    const CliCase cases[] = {
        {"genuine", fakeCard(64, 0, FakeKind::Wrap), "genuine", 64 * kMiB, 0},
        {"wrap at 24 MiB", fakeCard(64, 24 * kMiB, FakeKind::Wrap), "fake", 24 * kMiB, 1},
        {"errors past 20 MiB", fakeCard(64, 20 * kMiB, FakeKind::Limbo, LimboReadBack::Error),
         "fake", 20 * kMiB, 1},
        {"bad patch in the middle",
         withBadRange(fakeCard(64, 0, FakeKind::Wrap), 30 * kMiB, 31 * kMiB), "damaged",
         std::nullopt, 1},
    };
    for (const CliCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::string why;
        auto card = SimulatedCard::create(c.card, &why);
        QUILVORN_SKIP_UNLESS(card, why);
        // A card with read errors is not filled, so its two hashes compare whatever the new card
        // held.
        if (c.card.readErrors.empty()) {
            ASSERT_TRUE(fillCard(*card));
        }
        const std::uint64_t before = cardHash(*card);
        JournalDirectory journals;

        const CliRun run = runCli(fakecheck(*card, journals, {"--yes", "--json"}));

        EXPECT_EQ(run.exitCode, c.exitCode) << run.err;
        const nlohmann::json json = lastJson(run.out);
        EXPECT_EQ(json["verdict"], c.verdict) << run.out;
        EXPECT_EQ(json["advertisedBytes"], c.card.advertisedBytes);
        if (c.realBytes) {
            // The capacity may be off by up to 1 MiB either way: for the card that wraps at 24
            // MiB, 23 to 25 MiB pass.
            EXPECT_NEAR(json["realBytes"].get<double>(), static_cast<double>(*c.realBytes),
                        static_cast<double>(kMiB));
        } else {
            EXPECT_TRUE(json["realBytes"].is_null());
        }
        EXPECT_EQ(json["outcome"], "finished");
        // Only a fake verdict carries a format command; a damaged card exits with 1 as well but
        // has null for its real size, so there is nothing to size a partition by.
        EXPECT_EQ(json["formatCommand"].is_string(), std::string(c.verdict) == "fake");
        EXPECT_GT(json["bytesWritten"].get<std::uint64_t>(), 0u);
        EXPECT_EQ(json["card"]["devicePath"], card->devicePath());
        EXPECT_EQ(cardHash(*card), before);
        EXPECT_EQ(journals.files(), 0u);
    }
}

// The real size is 40 MiB, or 41943040 bytes. The partition starts at 1 MiB, so 39 MiB are left
// for it, and a size of 40 MiB would run past the real end. The 4 MiB cache is there to check that
// the run also reports having seen one.
TEST(FakeCheckCommandTest, AfterAFakeVerdictPrintsTheFormatCommandOfTheRealSize) {
    std::string why;
    auto card = SimulatedCard::create(
        withCache(fakeCard(128, 40 * kMiB, FakeKind::Limbo, LimboReadBack::Garbage), 4 * kMiB),
        &why);
    QUILVORN_SKIP_UNLESS(card, why);
    JournalDirectory journals;

    const CliRun run = runCli(fakecheck(*card, journals, {"--yes"}));

    EXPECT_EQ(run.exitCode, 1) << run.err;
    EXPECT_TRUE(has(run.out, "Fake capacity: the card holds 40 MB (41943040 bytes), not 128 MB"))
        << run.out;
    EXPECT_TRUE(has(run.out, "start=1MiB, size=39MiB, type=c")) << run.out;
    // The order of the chain counts: the partition table is written, udev settles, the kernel is
    // told of the partitions, and only then can p1 be formatted. Joined by &&, the chain ends at
    // the first step that fails.
    EXPECT_TRUE(has(run.out, "sfdisk --wipe always " + card->devicePath() +
                                 " && sudo udevadm settle && sudo partx -u " + card->devicePath() +
                                 " && sudo mkfs.vfat " + card->devicePath() + "p1"))
        << run.out;
    EXPECT_TRUE(has(run.err, "a write cache was seen")) << run.err;
}

// The printed command, run as printed (sudo standing for the root this test runs as), on a
// card whose disk shows partitions: one partition of the real size and a file system on it.
TEST(FakeCheckCommandTest, ThePrintedFormatCommandFormatsTheRealCapacity) {
    // That makes 29884416 bytes, so a partition size rounded up to the next MiB would reach beyond
    // the real storage.
    const std::uint64_t real = 28 * kMiB + 512 * 1024; // not a whole MiB
    std::string why;
    auto card = SimulatedCard::create(fakeCard(64, real, FakeKind::Wrap), &why);
    QUILVORN_SKIP_UNLESS(card, why);
    ASSERT_EQ(card->takePartitions(), "");
    JournalDirectory journals;

    const CliRun run = runCli(fakecheck(*card, journals, {"--yes"}));

    ASSERT_EQ(run.exitCode, 1) << run.err;
    const std::vector<std::string> out = lines(run.out);
    // The command stands on the line after this heading. Searching for a prefix with rfind at
    // position 0 matches only lines that begin with it.
    const auto offer = std::find_if(out.begin(), out.end(), [](const std::string& line) {
        return line.rfind("To use the card at its real capacity", 0) == 0;
    });
    // Both the heading and a line after it must exist before offer[1] is read.
    ASSERT_TRUE(offer != out.end() && offer + 1 != out.end()) << run.out;
    // The shell function named sudo simply runs its arguments, so the printed text needs no
    // editing.
    const ToolResult done = runTool({"sh", "-c", "sudo() { \"$@\"; }; " + offer[1]});
    ASSERT_EQ(done.exitCode, 0) << offer[1] << '\n' << done.output;
    EXPECT_EQ(CheckRealCapacityPartition(card->devicePath(), real, "vfat"), "");
}

// Three refusals in turn: no --allow-fixed on a fixed drive, the answer n, and a journal directory
// that cannot be used. Each exits with 2, and one write count taken around all three shows that
// none of them wrote.
TEST(FakeCheckCommandTest, RefusesWithoutTouchingTheCard) {
    std::string why;
    auto card = SimulatedCard::create(fakeCard(64, 0, FakeKind::Wrap), &why);
    QUILVORN_SKIP_UNLESS(card, why);
    JournalDirectory journals;
    const auto before = card->requests();
    ASSERT_TRUE(before);

    const CliRun fixed = runCli(
        {"fakecheck", card->devicePath(), "--yes", "--journal-dir", journals.path().string()});
    EXPECT_EQ(fixed.exitCode, 2);
    EXPECT_TRUE(has(fixed.err, "is not a removable drive")) << fixed.err;

    const CliRun declined = runCli(fakecheck(*card, journals), "n\n");
    EXPECT_EQ(declined.exitCode, 2);
    EXPECT_TRUE(has(declined.err, "puts back what was there when it ends. Go on? [y/N]"))
        << declined.err;

    // Nothing can be created under /proc, not even by root, so this fails whatever rights the test
    // has. With --yes given, the journal is the only thing left to refuse over.
    const CliRun noJournal = runCli({"fakecheck", card->devicePath(), "--allow-fixed", "--yes",
                                     "--journal-dir", "/proc/quilvorn-no-such-dir"});
    EXPECT_EQ(noJournal.exitCode, 2);
    EXPECT_TRUE(has(noJournal.err, "Cannot write the undo journal into")) << noJournal.err;

    const auto after = card->requests();
    ASSERT_TRUE(after);
    EXPECT_EQ(after->writes, before->writes);
}

// Ctrl-C, SIGTERM and SIGHUP stop the check; what it overwrote goes back before it ends. The
// exit status is 128 + the signal, as for the other commands.
TEST(FakeCheckCommandTest, StopSignalsPutTheDataBackAndExitWithTheSignal) {
    // Each signal is paired with a different phase, so putting back is tried after stamping has
    // begun, while the cache is being flushed out and during the read back.
    struct Stop {
        int signal;
        const char* when; // the log line after which the signal comes
    };
    const Stop stops[] = {
        {SIGINT, "info: Stamping places over the whole card."},
        {SIGTERM, "info: Writing elsewhere to push the stamps out of any write cache."},
        {SIGHUP, "info: Reading the stamps back."},
    };
    for (const Stop& stop : stops) {
        SCOPED_TRACE(stop.when);
        std::string why;
        const SimCardConfig config = pacedWrapCard();
        auto card = SimulatedCard::create(config, &why);
        QUILVORN_SKIP_UNLESS(card, why);
        ASSERT_TRUE(fillCard(*card));
        const std::uint64_t before = cardHash(*card);
        JournalDirectory journals;

        const CliRun run = runCli(fakecheck(*card, journals, {"--yes", "--json"}), {},
                                  CliSignalWhen{stop.when, stop.signal});

        // SIGINT gives 130, SIGTERM 143 and SIGHUP 129. A stopped check has no verdict, even if
        // the stamps were already being read.
        EXPECT_EQ(run.exitCode, 128 + stop.signal) << run.err;
        const nlohmann::json json = lastJson(run.out);
        EXPECT_EQ(json["outcome"], "stopped");
        EXPECT_TRUE(json["verdict"].is_null());
        EXPECT_TRUE(has(run.err, "info: Stopping; the card's data goes back first.")) << run.err;
        EXPECT_EQ(cardHash(*card), before);
        EXPECT_EQ(journals.files(), 0u);
    }
}

// Killed outright, the check leaves its journal; the next check of the card puts the data
// back first (here on a card whose addresses repeat, so the order matters) and then runs.
TEST(FakeCheckCommandTest, AfterAKillTheNextStartPutsTheDataBack) {
    std::string why;
    auto card = SimulatedCard::create(pacedWrapCard(), &why);
    QUILVORN_SKIP_UNLESS(card, why);
    ASSERT_TRUE(fillCard(*card));
    const std::uint64_t before = cardHash(*card);
    JournalDirectory journals;

    const CliRun killed =
        runCli(fakecheck(*card, journals, {"--yes"}), {},
               CliSignalWhen{"info: Writing elsewhere to push the stamps out of any write cache.",
                             SIGKILL});
    // SIGKILL cannot be caught, so the run had no chance to put data back or remove its journal:
    // status 137 and one file left.
    ASSERT_EQ(killed.exitCode, 128 + SIGKILL);
    ASSERT_EQ(journals.files(), 1u);
    // Without this difference the equal hash at the end would prove nothing, as there would have
    // been nothing to put back.
    EXPECT_NE(cardHash(*card), before) << "the stamps were on the card";

    // Uses the same journal directory as the killed run. The exit status of 1 comes from the fake
    // verdict, so the check went on after the data was back.
    const CliRun next = runCli(fakecheck(*card, journals, {"--yes", "--json"}));

    EXPECT_EQ(next.exitCode, 1) << next.err;
    EXPECT_TRUE(has(next.err, "An earlier check of this card did not end;")) << next.err;
    EXPECT_EQ(lastJson(next.out)["verdict"], "fake");
    EXPECT_EQ(cardHash(*card), before);
    EXPECT_EQ(journals.files(), 0u);
}

// The same card at another node (a reader plugged in again): the journal is found by what the
// card holds, and the data goes back before the check.
TEST(FakeCheckCommandTest, AfterAKillTheCardAtAnotherNodeGetsItsDataBack) {
    std::string why;
    auto card = SimulatedCard::create(pacedWrapCard(), &why);
    QUILVORN_SKIP_UNLESS(card, why);
    ASSERT_TRUE(fillCard(*card));
    const std::uint64_t before = cardHash(*card);
    struct stat st {};
    ASSERT_EQ(::stat(card->devicePath().c_str(), &st), 0);
    const std::string node = "/dev/shm/quilvorn-other-node-" + std::to_string(::getpid());
    // A second block node with the same device number reaches the same card under another path.
    // The process id in its name keeps parallel runs apart.
    ASSERT_EQ(::mknod(node.c_str(), S_IFBLK | 0600, st.st_rdev), 0) << std::strerror(errno);
    // Removes the node even when a later ASSERT leaves the test early.
    struct Remove {
        std::string path;
        ~Remove() { ::unlink(path.c_str()); }
    } remove{node};
    JournalDirectory journals;

    const CliRun killed = runCli(fakecheck(*card, journals, {"--yes"}), {},
                                 CliSignalWhen{"info: Reading the stamps back.", SIGKILL});
    ASSERT_EQ(killed.exitCode, 128 + SIGKILL);
    ASSERT_EQ(journals.files(), 1u);

    // Spelled out because the fakecheck helper would pass the card's first path.
    const CliRun next = runCli({"fakecheck", node, "--allow-fixed", "--journal-dir",
                                journals.path().string(), "--yes", "--json"});

    EXPECT_EQ(next.exitCode, 1) << next.err;
    EXPECT_TRUE(has(next.err, "An earlier check of this card did not end;")) << next.err;
    EXPECT_EQ(lastJson(next.out)["verdict"], "fake");
    EXPECT_EQ(cardHash(*card), before);
    EXPECT_EQ(journals.files(), 0u);
}

// A card that stops answering during the check is said to, the check stops, and once the card
// answers again its data goes back.
TEST(FakeCheckCommandTest, ACardThatStopsAnsweringIsSaidAndItsDataGoesBack) {
    std::string why;
    SimCardConfig config = fakeCard(64, 0, FakeKind::Wrap);
    // Fast enough that every transfer ends well within the limit: only the freeze is silence.
    config.bandwidthBytesPerSecond = 40'000'000;
    auto card = SimulatedCard::create(config, &why);
    QUILVORN_SKIP_UNLESS(card, why);
    ASSERT_TRUE(fillCard(*card));
    const std::uint64_t before = cardHash(*card);
    JournalDirectory journals;
    CardFreeze freeze(card->serverPid());
    std::vector<std::string> args = fakecheck(*card, journals, {"--yes", "--json"});
    // Goes ahead of the command name. The freeze of 3 s is five times this limit of 600 ms, so the
    // silence is noticed well before the card answers again.
    args.insert(args.begin(), {"--card-silence-ms", "600"});

    const CliRun run = runCli(args, {},
                              CliSignalWhen{"info: Stamping places over the whole card.", SIGINT,
                                            [&] { freeze.freezeFor(std::chrono::seconds(3)); }});

    // The card is genuine and an interrupt would give 130, so 1 here comes from the silence. The
    // missing "Stopping" line tells the two ways of ending apart as well.
    EXPECT_EQ(run.exitCode, 1) << run.err;
    EXPECT_TRUE(has(run.err, "error: The card has not answered for 30 s")) << run.err;
    EXPECT_TRUE(has(run.err, "error: Check stopped: the card did not answer; ")) << run.err;
    EXPECT_FALSE(has(run.err, "Stopping; the card's data goes back first.")) << run.err;
    const nlohmann::json json = lastJson(run.out);
    EXPECT_EQ(json["outcome"], "stopped");
    EXPECT_EQ(json["cardSilent"], true);
    EXPECT_EQ(cardHash(*card), before);
    EXPECT_EQ(journals.files(), 0u);
}

// A device path given with a byte that is not UTF-8 (a link to the card) comes out as U+FFFD
// in the result instead of ending the program after the data went back.
TEST(FakeCheckCommandTest, DevicePathThatIsNotUtf8IsReplacedInTheJson) {
    std::string why;
    auto card = SimulatedCard::create(fakeCard(64, 0, FakeKind::Wrap), &why);
    QUILVORN_SKIP_UNLESS(card, why);
    JournalDirectory journals;
    const std::string stem = "/dev/shm/quilvorn-card";
    // The byte 0xFF occurs nowhere in valid UTF-8. The hyphen also ends the hex escape, which
    // would otherwise take in a following hex digit.
    const std::string link = stem + "\xff-" + std::to_string(::getpid());
    std::filesystem::create_symlink(card->devicePath(), link);

    const CliRun run = runCli({"fakecheck", link, "--allow-fixed", "--journal-dir",
                               journals.path().string(), "--yes", "--json"});
    // Removed before the output is parsed, as a parser exception would skip it.
    std::filesystem::remove(link);

    EXPECT_EQ(run.exitCode, 0) << run.err;
    const nlohmann::json json = lastJson(run.out);
    EXPECT_EQ(json["device"], stem + "\xef\xbf\xbd-" + std::to_string(::getpid()));
    EXPECT_EQ(json["verdict"], "genuine");
}

// The journal directory that is refused elsewhere does no harm here, because a destructive check
// puts nothing back: restoredPlaces is 0. The real size must match exactly, without the 1 MiB of
// leeway.
TEST(FakeCheckCommandTest, DestructiveCheckNeedsNoJournal) {
    std::string why;
    auto card = SimulatedCard::create(fakeCard(64, 40 * kMiB, FakeKind::Limbo), &why);
    QUILVORN_SKIP_UNLESS(card, why);

    const CliRun run =
        runCli({"fakecheck", card->devicePath(), "--allow-fixed", "--yes", "--destructive",
                "--journal-dir", "/proc/quilvorn-no-such-dir", "--json"});

    EXPECT_EQ(run.exitCode, 1) << run.err;
    const nlohmann::json json = lastJson(run.out);
    EXPECT_EQ(json["verdict"], "fake");
    EXPECT_EQ(json["realBytes"], 40 * kMiB);
    EXPECT_EQ(json["destructive"], true);
    EXPECT_EQ(json["restoredPlaces"], 0);
}

} // namespace
} // namespace quilvorn::testing
