// quilvorn-cli sustain, class and iops on simulated cards with a known truth, run as the user
// runs them: the figures in the JSON result, exit statuses, a stop, and the card's data after
// the small-transfer test.

#include "cli_runner.h"
#include "engines/fake_test_support.h"
#include "storage/raw_device.h"
#include "support/test_media_sweep.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <nlohmann/json.hpp>
#include <random>
#include <thread>

namespace quilvorn::testing {
namespace {

// Runs the sustain, class and iops commands on simulated cards whose speed, cache and stalls are
// set by the test, so the measured figures can be held against known ones. A test creates a card,
// starts the program on its device path, and reads the JSON result from the last line of standard
// output. Where the card's data matters, a hash taken before the run is compared with one taken
// after it. Timing bounds leave room for a busy machine, and a test is skipped when the card
// cannot be created.
constexpr std::uint64_t kMiB = kMiBytes;

// The result is the last line, so lines printed before it do no harm. With no output at all this
// gives a null value instead of a parse error.
nlohmann::json resultOf(const CliRun& run) {
    const auto all = lines(run.out);
    return all.empty() ? nlohmann::json() : nlohmann::json::parse(all.back());
}

// Opens the device anew for each call and read-only, so the hash reflects what the finished run
// left behind. A device that cannot be opened gives 0.
std::uint64_t cardHash(const SimulatedCard& card) {
    auto device = storage::RawDevice::open(card.devicePath(), storage::AccessMode::ReadOnly);
    return device ? readBackHash(*device) : 0;
}

// Rates are in bytes per second. The timing's first two values are the bytes taken at the full
// write rate and the rate that follows them.
SimCardConfig cardOf(std::uint64_t size, std::uint64_t writeRate, CardWriteTiming timing = {}) {
    SimCardConfig config;
    config.advertisedBytes = size;
    config.writeBandwidthBytesPerSecond = writeRate;
    config.writeTiming = timing;
    return config;
}

// Checks the fields that the results of the different commands share. The checks are not fatal, so
// a wrong one still lets the caller test its own figures.
void expectResultFrame(const nlohmann::json& result, const char* command) {
    EXPECT_EQ(result["command"], command);
    EXPECT_TRUE(result["program"].get<std::string>().starts_with("quilvorn-cli "));
    EXPECT_FALSE(result["time"].get<std::string>().empty());
    EXPECT_TRUE(result.contains("card"));
}

TEST(SustainCommandTest, FindsTheCacheAndTheRateAfterItThroughTheKernel) {
    // 32 MiB fast at 24 MB/s, then 8 MB/s.
    std::string why;
    // The first 32 MiB take about 1.4 s at 24 MB/s. The other 48 MiB take about 6.3 s at 8 MB/s,
    // long enough for the slower rate to settle and be measured.
    auto card =
        SimulatedCard::create(cardOf(80 * kMiB, 24'000'000, {32 * kMiB, 8'000'000, 0, 0, 0}), &why);
    QUILVORN_SKIP_UNLESS(card, why);
    const CliRun run = runCli({"sustain", card->devicePath(), "--allow-fixed", "--yes", "--json"});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    const nlohmann::json result = resultOf(run);
    expectResultFrame(result, "sustain");
    EXPECT_EQ(result["outcome"], "finished");
    // A cache that was not found would not be a number, and get would then throw; the fatal check
    // ends the test with the output shown.
    ASSERT_TRUE(result["cacheBytes"].is_number()) << run.out;
    // Within 5 percent: 30.4 to 33.6 MiB for the cache, 7.6 to 8.4 MB/s after it and 22.8 to 25.2
    // MB/s before. The rates are in units of 1,000,000 bytes, the cache size in bytes.
    EXPECT_NEAR(result["cacheBytes"].get<double>(), 32.0 * kMiB, 32.0 * kMiB * 0.05);
    EXPECT_NEAR(result["afterCacheRate"].get<double>(), 8.0, 8.0 * 0.05);
    EXPECT_NEAR(result["fastRate"].get<double>(), 24.0, 24.0 * 0.05);
    EXPECT_EQ(result["fallFollows"], "bytes");
    EXPECT_EQ(result["badSectors"], 0);
    EXPECT_EQ(result["longStall"], false);
    EXPECT_FALSE(result["rates"].empty());
}

TEST(SustainCommandTest, AStallOverTwoHundredFiftyMillisecondsIsReportedAndFails) {
    std::string why;
    auto card =
        SimulatedCard::create(cardOf(32 * kMiB, 40'000'000, {0, 0, 0, 300, 12 * kMiB}), &why);
    QUILVORN_SKIP_UNLESS(card, why);
    const CliRun run = runCli({"sustain", card->devicePath(), "--allow-fixed", "--yes"});
    EXPECT_EQ(run.exitCode, 1) << run.err;
    EXPECT_NE(run.out.find("(longer than the 250 ms a write may take)"), std::string::npos)
        << run.out;
    // The data is intact, so the stall alone accounts for exit status 1.
    EXPECT_NE(run.out.find("Read back: every sector written holds its own data"),
              std::string::npos);
}

TEST(SustainCommandTest, AStopIsNoCleanResultAndANoStartsNothing) {
    std::string why;
    // Writing 64 MiB at 8 MB/s takes more than 8 s, which leaves time for the signal to arrive in
    // the middle of the run.
    auto card = SimulatedCard::create(cardOf(64 * kMiB, 8'000'000), &why);
    QUILVORN_SKIP_UNLESS(card, why);
    const std::uint64_t before = cardHash(*card);
    // Without --yes the command asks first, and the n on standard input declines. The unchanged
    // hash shows that nothing had been written by then.
    const CliRun refused = runCli({"sustain", card->devicePath(), "--allow-fixed"}, "n\n");
    EXPECT_EQ(refused.exitCode, 2);
    EXPECT_NE(refused.err.find("Test not started."), std::string::npos) << refused.err;
    EXPECT_EQ(cardHash(*card), before);

    const CliRun stopped =
        runCli({"sustain", card->devicePath(), "--allow-fixed", "--yes", "--json"}, {},
               CliSignalWhen{"info: Sustained writing on"});
    EXPECT_EQ(stopped.exitCode, 130) << stopped.err;
    const nlohmann::json result = resultOf(stopped);
    EXPECT_EQ(result["outcome"], "stopped");
    EXPECT_EQ(result["readBackDone"], false);
    // Nothing was read back, so the count is null. A 0 here would claim a check that did not take
    // place.
    EXPECT_TRUE(result["badSectors"].is_null());
}

// The idle pause and the report: a card whose cache drains while idle shows some of it back,
// and the report holds the result's lines with the chart beside it.
TEST(SustainCommandTest, IdlePauseAndReport) {
    std::string why;
    auto card = SimulatedCard::create(
        cardOf(32 * kMiB, 16 * kMiB, {24 * kMiB, 6 * kMiB, 6 * kMiB, 0, 0}), &why);
    QUILVORN_SKIP_UNLESS(card, why);
    std::string dir =
        (std::filesystem::temp_directory_path() / (testMediaStem("report") + "XXXXXX")).string();
    // mkdtemp replaces the six X characters in place, so dir must be a writable string and holds
    // the real name from here on.
    ASSERT_NE(::mkdtemp(dir.data()), nullptr);
    const std::string report = dir + "/card.html";
    const CliRun run = runCli({"sustain", card->devicePath(), "--allow-fixed", "--yes", "--json",
                               "--idle-pause", "2", "--report", report});
    EXPECT_EQ(run.exitCode, 0) << run.err << run.out;
    const nlohmann::json result = resultOf(run);
    ASSERT_TRUE(result["recoveredCacheBytes"].is_number()) << run.out;
    EXPECT_GE(result["idlePauseSeconds"].get<double>(), 2.0);
    EXPECT_GT(result["recoveredCacheBytes"].get<double>(), 0.0);
    EXPECT_LT(result["recoveredCacheBytes"].get<double>(), 24.0 * kMiB);
    EXPECT_FALSE(result["burstRates"].empty());
    std::ifstream html(report);
    const std::string text{std::istreambuf_iterator<char>(html), {}};
    EXPECT_NE(text.find("After an idle pause of "), std::string::npos) << text;
    // The picture takes the report's name without its extension: card.html gives cardsustain.bmp
    // in the same folder.
    EXPECT_NE(text.find("cardsustain.bmp"), std::string::npos);
    std::ifstream picture(dir + "/cardsustain.bmp", std::ios::binary);
    char magic[2] = {};
    picture.read(magic, 2);
    // BMP files begin with the letters BM. The buffer starts zeroed, so a missing or empty picture
    // fails here too.
    EXPECT_EQ(std::string(magic, 2), "BM");
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);

    const CliRun refused = runCli(
        {"sustain", card->devicePath(), "--allow-fixed", "--yes", "--report", dir + "/card.txt"});
    EXPECT_EQ(refused.exitCode, 2) << refused.err;
}

TEST(ClassCommandTest, JudgesTheLabelsClassesAndSaysWhichMissed) {
    std::string why;
    // 14 MB/s lies between the 10 MB/s of U1 and the 30 MB/s of U3, so one verdict must pass and
    // the other fail.
    auto card = SimulatedCard::create(cardOf(16 * kMiB, 14'000'000), &why);
    QUILVORN_SKIP_UNLESS(card, why);
    const CliRun run =
        runCli({"class", card->devicePath(), "--allow-fixed", "--yes", "--label", "U3", "--json"});
    // One missed class is enough for status 1, even though U1 was met.
    EXPECT_EQ(run.exitCode, 1) << run.err;
    const nlohmann::json result = resultOf(run);
    expectResultFrame(result, "class");
    EXPECT_EQ(result["claimFrom"], "label");
    // A label of U3 claims U1 as well, so both are judged, the lower one first.
    ASSERT_EQ(result["verdicts"].size(), 2u) << run.out;
    EXPECT_EQ(result["verdicts"][0]["class"], "U1");
    EXPECT_EQ(result["verdicts"][0]["verdict"], "met");
    EXPECT_EQ(result["verdicts"][1]["class"], "U3");
    EXPECT_EQ(result["verdicts"][1]["verdict"], "not met");
    // Never above the card's pace (a machine's late wake-ups only lower it).
    EXPECT_LE(result["minimumRate"].get<double>(), 14.0 * 1.05);

    const CliRun bad = runCli({"class", card->devicePath(), "--allow-fixed", "--label", "C11"});
    EXPECT_EQ(bad.exitCode, 2);
}

// The quilvorn-cli this process started (not its card servers), from /proc.
std::vector<pid_t> cliChildren() {
    std::vector<pid_t> found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        // Process directories have purely numeric names; other entries of /proc are passed over.
        if (name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        std::ifstream stat(entry.path() / "stat");
        std::string text((std::istreambuf_iterator<char>(stat)), {});
        // The program name stands in parentheses and may itself hold spaces or parentheses, so the
        // fields are counted from the last closing one. In "47 (a (b) c) S 12" the rest is "S 12":
        // state, then parent.
        const auto close = text.rfind(')');
        // A process may end between the directory listing and this read. The text is then empty
        // and the entry is skipped.
        if (close == std::string::npos) {
            continue;
        }
        std::istringstream rest(text.substr(close + 2));
        char state = 0;
        pid_t parent = 0;
        std::error_code ec;
        // The error code form does not throw when the process is gone or its link may not be read.
        const auto exe = std::filesystem::read_symlink(entry.path() / "exe", ec);
        // Card servers can be children of this process too, so the parent alone does not decide;
        // the executable's file name has to match as well.
        if (rest >> state >> parent && parent == ::getpid() && !ec &&
            exe.filename() == std::filesystem::path(QUILVORN_CLI_TEST_PATH).filename()) {
            found.push_back(static_cast<pid_t>(std::stol(name)));
        }
    }
    return found;
}

bool has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// Keeping the card's data: a whole run leaves it as it was; killed at a random moment (seed
// printed), the run leaves its journal, and the next start puts the data back first.
TEST(ClassCommandTest, KeepingTheDataAlsoThroughAKill) {
    std::string why;
    auto card = SimulatedCard::create(cardOf(16 * kMiB, 24'000'000), &why);
    QUILVORN_SKIP_UNLESS(card, why);
    const std::uint64_t before = cardHash(*card);
    JournalDirectory journals;
    // Both runs share this command. The second must be given the same journal directory, or it
    // would not find what the killed one left.
    const std::vector<std::string> command = {
        "class",       card->devicePath(), "--allow-fixed",         "--yes",
        "--keep-data", "--journal-dir",    journals.path().string()};

    const std::uint64_t seed = std::random_device{}();
    std::printf("seed %llu\n", static_cast<unsigned long long>(seed));
    std::mt19937_64 random(seed);
    // Saving takes a moment, writing 16 MiB about 0.7 s, putting back as long.
    const auto after =
        std::chrono::milliseconds(std::uniform_int_distribution<int>(100, 1600)(random));
    SCOPED_TRACE("killed " + std::to_string(after.count()) + " ms after the start, seed " +
                 std::to_string(seed));
    // The delay starts when the program announces the check, not at its launch. SIGKILL cannot be
    // caught, so the program has no chance to restore the data or remove its journal.
    const CliRun killed = runCli(command, {},
                                 CliSignalWhen{"info: Class check on " + card->devicePath() +
                                                   "; its data goes back at the end.",
                                               SIGKILL, [after] {
                                                   std::this_thread::sleep_for(after);
                                                   for (const pid_t child : cliChildren()) {
                                                       ::kill(child, SIGKILL);
                                                   }
                                               }});
    ASSERT_EQ(killed.exitCode, 128 + SIGKILL) << killed.err;
    // The rest depends on this journal: it holds what the next run needs to put the card's data
    // back.
    ASSERT_EQ(journals.files(), 1u);

    std::vector<std::string> json = command;
    json.push_back("--json");
    // This run does two things: it restores the data from the journal, then makes a whole check of
    // its own that keeps the data again.
    const CliRun next = runCli(json);

    EXPECT_EQ(next.exitCode, 0) << next.err;
    EXPECT_TRUE(has(next.err, "An earlier check of this card did not end")) << next.err;
    const nlohmann::json result = resultOf(next);
    EXPECT_EQ(result["keptData"], true);
    EXPECT_TRUE(result["keptJournal"].is_null());
    // The hash from before the killed run must hold after both runs. An empty journal directory
    // shows that the recovered journal and the new one were cleared away.
    EXPECT_EQ(cardHash(*card), before);
    EXPECT_EQ(journals.files(), 0u);
}

TEST(IopsCommandTest, MeasuresAtTheCardsPaceAndLeavesItsDataAsItWas) {
    std::string why;
    // No write rate is set; the delay for each request sets the pace, for reads and writes alike.
    SimCardConfig config = cardOf(32 * kMiB, 0);
    config.delayUsPerRequest = 1000; // 1000 transfers a second
    auto card = SimulatedCard::create(config, &why);
    QUILVORN_SKIP_UNLESS(card, why);
    const std::uint64_t before = cardHash(*card);
    const CliRun run =
        runCli({"iops", card->devicePath(), "--allow-fixed", "--yes", "--json", "--seconds", "1"});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    const nlohmann::json result = resultOf(run);
    expectResultFrame(result, "iops");
    // Never above the card's pace; below it by what a busy machine's wake-ups take (the
    // benchmark holds it to fio).
    for (const char* kind : {"readIops", "writeIops"}) {
        // The ceiling is the card's 1000 a second plus 5 percent. The floor is half of it, since
        // late wake-ups can cost much on a loaded machine.
        EXPECT_LE(result[kind].get<double>(), 1050) << kind;
        EXPECT_GE(result[kind].get<double>(), 500) << kind;
    }
    // A1 asks for 1500 random reads a second, which a card limited to 1000 cannot reach.
    EXPECT_EQ(result["appClasses"]["A1"], "not met");
    // The loop device over the card takes many transfers at once; the card serves one at a
    // time, so the deeper queue finds its pace again.
    EXPECT_GT(result["deviceQueueDepth"].get<unsigned>(), 1u);
    EXPECT_EQ(result["queueDepth"], 32);
    for (const char* kind : {"deepReadIops", "deepWriteIops"}) {
        // Same bounds as above: 32 requests in flight gain nothing when the card serves them one
        // after another.
        EXPECT_LE(result[kind].get<double>(), 1050) << kind;
        EXPECT_GE(result[kind].get<double>(), 500) << kind;
    }
    // Small writes did go to the card, and the data is back without any option asking for it,
    // unlike class, which is given --keep-data.
    EXPECT_EQ(cardHash(*card), before);
}

} // namespace
} // namespace quilvorn::testing
