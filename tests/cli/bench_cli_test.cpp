// quilvorn-cli bench and history on simulated cards, as a shop runs them: one JSON line per
// card's end naming its device, the exit status over all cards, and every finished card in
// the history, read back, filtered and exported.

#include "cli_runner.h"
#include "storage/units.h"
#include "support/simulated_media.h"
#include "support/sysfs_tree.h"
#include "support/test_media_sweep.h"
#include "support/udev_daemon.h"
#include "watch_process.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <nlohmann/json.hpp>

namespace quilvorn::testing {
namespace {

using storage::kMiB;

// The user's folders (data, configuration, state) in a temporary folder of the test's own, so
// that the history starts empty.
class UserFolders {
public:
    // Create this before the first runCli of a test, so that the program finds the variables
    // already set. mkdtemp overwrites the XXXXXX in place, which is why it gets the string's own
    // buffer. Each variable points to a subfolder that bears the variable's name.
    UserFolders() {
        std::string dir =
            (std::filesystem::temp_directory_path() / (testMediaStem("home") + "XXXXXX")).string();
        if (::mkdtemp(dir.data()) != nullptr) {
            m_path = dir;
        }
        for (const char* name : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_STATE_HOME"}) {
            ::setenv(name, (m_path / name).c_str(), 1);
        }
    }
    // A copy would unset the variables and delete the folder while the first object still needs
    // them.
    UserFolders(const UserFolders&) = delete;
    UserFolders& operator=(const UserFolders&) = delete;
    ~UserFolders() {
        for (const char* name : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_STATE_HOME"}) {
            ::unsetenv(name);
        }
        // The overload with an error code reports failure without throwing, as a destructor must
        // not let an exception out.
        std::error_code ec;
        std::filesystem::remove_all(m_path, ec);
    }
    const std::filesystem::path& path() const { return m_path; }

private:
    std::filesystem::path m_path;
};

// With realMiB left at 0 the card is expected to pass as genuine; card(32, 8) advertises 32 MiB
// but holds only 8, which makes it a fake.
SimCardConfig card(std::uint64_t mib, std::uint64_t realMiB = 0) {
    SimCardConfig c;
    c.advertisedBytes = mib * kMiB;
    c.realBytes = realMiB * kMiB;
    return c;
}

// The "ended" lines by device.
std::map<std::string, nlohmann::json> endedByDevice(const std::string& out) {
    // Keyed by device because cards may end in any order. A second end of the same device would
    // replace the first, so the map's size counts devices, not lines.
    std::map<std::string, nlohmann::json> ended;
    for (const auto& line : lines(out)) {
        // Parsing throws on text that is not JSON, so stray output on this stream fails the test
        // too.
        const auto event = nlohmann::json::parse(line);
        if (event.at("event") == "ended") {
            ended[event.at("device").get<std::string>()] = event;
        }
    }
    return ended;
}

TEST(BenchCli, TestsEveryCardAndKeepsTheResults) {
    if (const auto why = deviceFixturesUnavailableReason(); !why.empty()) {
        GTEST_SKIP() << why;
    }
    UserFolders home;
    SimCardConfig bad = card(24);
    // The fault covers 4096 bytes, eight sectors of 512, starting 10 MiB into the card.
    bad.readErrors = {{10 * kMiB, 10 * kMiB + 4096}};
    std::vector<SimulatedCard> cards;
    // The order here, good, fake, bad, must match the verdicts array further down.
    for (const auto& config : {card(32), card(32, 8), bad}) {
        std::string why;
        auto made = SimulatedCard::create(config, &why);
        ASSERT_TRUE(made) << why;
        // The vector owns the cards, so their devices stay in place for all the commands that
        // follow.
        cards.push_back(std::move(*made));
    }
    const std::string slots =
        cards[0].devicePath() + "," + cards[1].devicePath() + "," + cards[2].devicePath();

    // No --json is given, yet the output is parsed as JSON lines below: bench writes its events in
    // that form anyway.
    const CliRun run =
        runCli({"bench", "--test", "diagnose", "--slots", slots, "--allow-fixed", "--yes"});

    // One status covers all cards, so the fake and the bad card make it 1 although the first card
    // passed.
    EXPECT_EQ(run.exitCode, 1) << run.err;
    const auto ended = endedByDevice(run.out);
    ASSERT_EQ(ended.size(), 3u) << run.out;
    const char* verdicts[] = {"passed", "fake", "bad"};
    for (std::size_t i = 0; i < cards.size(); ++i) {
        // Looked up by path rather than by position; at() throws if a card left no end event.
        const auto& event = ended.at(cards[i].devicePath());
        EXPECT_EQ(event.at("verdict"), verdicts[i]) << event.dump();
        EXPECT_EQ(event.at("test"), "diagnose");
        EXPECT_TRUE(event.contains("card") && event.contains("program") && event.contains("time"));
    }
    // The diagnosis moves twice the card's size: 2 * 32 MiB is 67108864 bytes.
    EXPECT_EQ(ended.at(cards[0].devicePath()).at("bytesMoved"), 2 * 32 * kMiB);
    EXPECT_GT(ended.at(cards[2].devicePath()).at("badSectors").get<int>(), 0);

    // Every card went into the history.
    const CliRun all = runCli({"history", "--json"});
    ASSERT_EQ(all.exitCode, 0) << all.err;
    std::map<std::string, std::string> kept;
    for (const auto& line : lines(all.out)) {
        const auto test = nlohmann::json::parse(line);
        kept[test.at("device").get<std::string>()] = test.at("verdict").get<std::string>();
        // The device is kept twice, as a field of the history entry and inside the stored result,
        // and the two must agree.
        EXPECT_EQ(test.at("result").at("device"), test.at("device"));
    }
    // Check the size before using operator[] below, which would add an empty entry for a missing
    // device.
    EXPECT_EQ(kept.size(), 3u) << all.out;
    EXPECT_EQ(kept[cards[1].devicePath()], "fake");

    const CliRun fakes = runCli({"history", "--json", "--verdict", "fake"});
    EXPECT_EQ(lines(fakes.out).size(), 1u) << fakes.out;
    const CliRun table = runCli({"history"});
    EXPECT_EQ(lines(table.out).size(), 4u) << table.out; // a header and three tests
    // Placed in the test's own folder, so that it is removed along with it.
    const auto csv = home.path() / "tests.csv";
    const CliRun exported = runCli({"history", "--csv", csv.string()});
    ASSERT_EQ(exported.exitCode, 0) << exported.err;
    std::ifstream file(csv);
    std::string header;
    std::getline(file, header);
    // rfind with position 0 only tests the start of the line, so columns added after these do not
    // break the check.
    EXPECT_EQ(header.rfind("id,serial,identity,device,", 0), 0u) << header;
}

TEST(BenchCli, PassesWhenEveryCardPasses) {
    if (const auto why = deviceFixturesUnavailableReason(); !why.empty()) {
        GTEST_SKIP() << why;
    }
    UserFolders home;
    std::vector<SimulatedCard> cards;
    for (int i = 0; i < 2; ++i) {
        std::string why;
        auto made = SimulatedCard::create(card(32), &why);
        ASSERT_TRUE(made) << why;
        cards.push_back(std::move(*made));
    }
    const CliRun run = runCli({"bench", "--test", "fakecheck", "--slots",
                               cards[0].devicePath() + "," + cards[1].devicePath(), "--allow-fixed",
                               "--yes", "--json"});
    EXPECT_EQ(run.exitCode, 0) << run.err << run.out;
    const auto ended = endedByDevice(run.out);
    ASSERT_EQ(ended.size(), 2u);
    for (const auto& [device, event] : ended) {
        EXPECT_EQ(event.at("verdict"), "passed") << device;
        // The check has a verdict of its own, "genuine", beside the bench-wide "passed".
        EXPECT_EQ(event.at("fakeCheck").at("verdict"), "genuine") << event.dump();
    }
}

TEST(BenchCli, WritesNothingWhenTheQuestionIsDeclined) {
    if (const auto why = deviceFixturesUnavailableReason(); !why.empty()) {
        GTEST_SKIP() << why;
    }
    UserFolders home;
    std::string why;
    auto made = SimulatedCard::create(card(16), &why);
    ASSERT_TRUE(made) << why;
    // Taken before the run, as making the card may already have caused requests; only the
    // difference matters.
    const auto before = made->requests();
    // Without --yes the program asks first, and the "n" on its input declines.
    const CliRun run = runCli(
        {"bench", "--test", "diagnose", "--slots", made->devicePath(), "--allow-fixed"}, "n\n");
    EXPECT_EQ(run.exitCode, 2) << run.err;
    EXPECT_NE(run.err.find("Bench not started."), std::string::npos) << run.err;
    // Both counts are optional values and must be present before they are dereferenced.
    ASSERT_TRUE(before && made->requests());
    // Only writes are compared; the program may read from the card before it asks.
    EXPECT_EQ(made->requests()->writes, before->writes);
}

// A card put into a watched slot is tested as it arrives: a USB reader of the fixture sysfs
// tree over a loop device, with udev telling of the card.
TEST(BenchCli, WatchTestsACardPutIntoItsSlot) {
    if (const auto why = deviceFixturesUnavailableReason(); !why.empty()) {
        GTEST_SKIP() << why;
    }
    UserFolders home;
    std::string why;
    // Declared before the tree, the udev daemon and the bench, so it is destroyed after them and
    // the turn lasts until they are gone.
    auto turn = ServicesTurn::take(&why);
    ASSERT_TRUE(turn) << why;
    SysfsTree tree({});
    auto udev = UdevDaemon::start(tree.root() / "udevd.log", &why);
    QUILVORN_SKIP_UNLESS(udev, why);
    constexpr std::uint64_t kCardBytes = 16 * kMiB;
    auto medium = LoopDevice::create(kCardBytes, &why, "/dev/shm");
    QUILVORN_SKIP_UNLESS(medium, why);
    // Only the last part of the path, such as loop0 from /dev/loop0, because the trigger takes a
    // device name.
    const std::string loopName = std::filesystem::path(medium->devicePath()).filename();
    FakeBlockDevice reader;
    reader.name = "sdx";
    reader.transport = "usb";
    reader.removable = true;
    reader.sizeSectors = 0; // no card yet
    reader.vendor = "Generic";
    reader.model = "SD Reader";
    // The reader's node in the fixture tree leads to the loop device, so tests of sdx reach real
    // storage.
    reader.devNodeTarget = medium->devicePath();
    tree.add(reader);
    const auto roots = tree.roots();
    const std::string slot = (roots.dev / "sdx").string();

    WatchProcess bench({"--sys-root", roots.sys.string(), "--dev-root", roots.dev.string(), "bench",
                        "--test", "fakecheck", "--destructive", "--watch", "--slots", slot,
                        "--json", "--yes"});
    // Waiting for this message makes sure the card arrives after the watch has begun, not before
    // it.
    ASSERT_EQ(bench.line(std::chrono::seconds(10), true), "Watching the slots; Ctrl-C ends.");
    // The size must change before the event is sent, or the bench could look at a slot that still
    // seems empty. It is counted in units of 512 bytes: 16 MiB gives 32768.
    tree.setAttribute("sdx", "size", std::to_string(kCardBytes / 512));
    ASSERT_TRUE(udev->trigger(loopName));
    nlohmann::json ended;
    // The 30 seconds apply to each line anew, not to the whole test; an empty line ends the loop
    // and leaves the result null.
    for (std::string text; (text = bench.line(std::chrono::seconds(30))) != "";) {
        const auto event = nlohmann::json::parse(text);
        // Events must name the slot as it was given on the command line, not the loop device
        // behind it.
        EXPECT_EQ(event.at("device"), slot);
        if (event.at("event") == "ended") {
            ended = event;
            break;
        }
    }
    ASSERT_FALSE(ended.is_null()) << "no card tested; "
                                  << bench.line(std::chrono::seconds(1), true);
    EXPECT_EQ(ended.at("verdict"), "passed") << ended.dump();
    // Ctrl-C while no card runs ends the watch with the cards' status.
    EXPECT_EQ(bench.stop(SIGINT), 0);
}

// No simulated card is needed, because both commands must be turned down before any test starts;
// hence no skip check.
TEST(BenchCli, RefusesWhatItCannotRun) {
    UserFolders home;
    struct Case {
        std::vector<std::string> args;
        const char* says;
    };
    const Case cases[] = {
        {{"bench", "--test", "speed", "--slots", "/dev/null", "--yes"}, "Unknown test \"speed\""},
        {{"bench", "--test", "diagnose", "--watch", "--yes"}, "--watch tests every card"},
    };
    for (const auto& c : cases) {
        const CliRun run = runCli(c.args);
        // Declining the question also gives 2, so the message is what tells the reasons apart.
        EXPECT_EQ(run.exitCode, 2) << c.says;
        EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
    }
}

} // namespace
} // namespace quilvorn::testing
