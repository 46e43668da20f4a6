// quilvorn-cli bench: the capacity check or the stamped diagnosis on many cards at once, one
// worker per card; a live table on a terminal, JSON lines otherwise; every finished card goes
// into the history.

#include "bench_rows.h"
#include "commands.h"
#include "diag_output.h"
#include "diag_preflight.h"
#include "engines/bench/bench_card.h"
#include "engines/bench/bench_event_queue.h"
#include "engines/fake/undo_journal.h"
#include "history/history_database.h"
#include "history/seen_before.h"
#include "json_text.h"
#include "signal_handlers.h"
#include "storage/card_identity.h"
#include "storage/drive_watch.h"
#include "terminal_question.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <iostream>
#include <poll.h>
#include <unistd.h>

namespace quilvorn::cli {

namespace {

using Json = nlohmann::ordered_json;
using Kind = DiagOutput::Kind;

// What the command line asked for, plus roots and cardSilenceLimit, which come from the machine
// settings and have no option here. Bench keeps a reference to it, so it must outlive the run.
struct BenchArgs {
    std::string test;
    std::vector<std::string> slots;
    bool watch = false;
    bool json = false;
    bool yes = false;
    bool allowFixed = false;
    bool destructive = false;
    storage::SystemRoots roots;
    std::chrono::milliseconds cardSilenceLimit = engines::kCardSilenceLimit;
    std::uint32_t cyclePauseMs = 0;
};

// 0 until a signal comes, then its number; a later signal replaces it. This is the type the
// language lets a signal handler write, so the handler just stores the number and the loop in
// runBench acts on it.
volatile std::sig_atomic_t g_benchSignal = 0;

void onBenchSignal(int signal) {
    g_benchSignal = signal;
}

const char* kindName(engines::BenchLineKind kind) {
    switch (kind) {
    case engines::BenchLineKind::Warning:
        return "warning";
    case engines::BenchLineKind::Error:
        return "error";
    // Info leaves the switch to share the last return with values outside the enum.
    case engines::BenchLineKind::Info:
        break;
    }
    return "info";
}

// One row per card tested, driven from a single loop: add() starts a card, pump() takes what the
// workers queued in m_sink, and finish() reports. A row without a result counts as running. Rows
// are never removed, because events find theirs by index; a card tested again gets a new row.
class Bench {
public:
    Bench(const BenchArgs& args, engines::BenchTest test, std::filesystem::path journals,
          std::optional<history::HistoryDatabase> history)
        : m_args(args), m_test(test), m_journals(std::move(journals)),
          m_history(std::move(history)), m_output(args.json),
          m_table(!args.json && ::isatty(STDOUT_FILENO) == 1) {}

    // The start checks of one card and, when they pass, its worker.
    void add(const std::string& device) {
        BenchRow row;
        row.device = device;
        PreflightRequest request;
        request.device = device;
        request.roots = m_args.roots;
        request.allowFixed = m_args.allowFixed;
        request.unmount = true; // the question named the cards; their file systems go first
        const PreflightResult medium = CheckMedium(request, m_output);
        row.description = medium.description;
        row.identity = storage::ReadCardIdentity(device, m_args.roots);
        // The place the row will have after push_back. The worker sends it back with its events,
        // and pump() uses it to find the row.
        const std::size_t index = m_rows.size();
        if (medium.ok) {
            engines::BenchCardRequest card;
            card.index = index;
            card.device = device;
            card.slot = row.identity ? row.identity->place : std::string();
            card.test = m_test;
            card.listedEmpty = medium.listedEmpty;
            card.journalDirectory = m_journals;
            card.silenceLimit = m_args.cardSilenceLimit;
            card.cyclePauseMs = m_args.cyclePauseMs;
            row.card = std::make_unique<engines::BenchCard>(card, m_sink);
        } else {
            // A refused card gets its result at once and no worker, so running() does not wait for
            // it and finish() can still read a verdict. Its null card pointer is what the other
            // methods check for.
            engines::BenchCardResult refused;
            refused.index = index;
            refused.device = device;
            refused.test = m_test;
            refused.verdict = engines::BenchVerdict::NotStarted;
            refused.summary = "Not started: the start checks refused the card.";
            refused.startedAt = refused.endedAt = std::chrono::system_clock::now();
            row.result = refused;
        }
        // The row is moved from here, so the code below goes through added, which holds until the
        // next push_back.
        m_rows.push_back(std::move(row));
        BenchRow& added = m_rows.back();
        if (!m_table) {
            put({{"event", "started"},
                 {"device", device},
                 {"test", engines::BenchTestName(m_test)},
                 {"card", added.identity ? CardJson(*added.identity) : Json(nullptr)}});
            noteSeenBefore(added);
        }
        // Started last, once the row is in the list and its opening JSON lines are out.
        if (added.card) {
            added.card->start();
        } else {
            put(BenchResultJson(added, *added.result));
        }
    }

    // Looks for an unfinished row, not just any row: a device whose earlier test has ended may be
    // tested again.
    [[nodiscard]] bool busyWith(const std::string& device) const {
        for (const auto& row : m_rows) {
            if (row.device == device && !row.result) {
                return true;
            }
        }
        return false;
    }

    [[nodiscard]] bool running() const {
        for (const auto& row : m_rows) {
            if (!row.result) {
                return true;
            }
        }
        return false;
    }

    // Asks the workers to stop but leaves the rows running; they end when pump() takes their ended
    // events, so the caller has to keep pumping.
    void stopAll() {
        for (auto& row : m_rows) {
            if (row.card) {
                row.card->stop();
            }
        }
    }

    // Hands on what the cards said, and every second their progress.
    void pump() {
        for (auto& event : m_sink.take()) {
            BenchRow& row = m_rows[event.index];
            if (event.ended) {
                // The result is what running() and busyWith() go by. It is stored before the
                // worker is joined, and the history entry comes last because it reads the row's
                // result.
                row.result = std::move(event.ended);
                row.card->join();
                if (!m_table) {
                    put(BenchResultJson(row, *row.result));
                }
                record(row);
            } else {
                row.lastLine = event.text;
                if (!m_table) {
                    put({{"event", "line"},
                         {"device", row.device},
                         {"kind", kindName(event.kind)},
                         {"text", event.text}});
                }
            }
        }
        const auto now = std::chrono::steady_clock::now();
        if (m_table) {
            // The table is redrawn on each call, while JSON progress is held to one round a second
            // so that the output stays short.
            drawTable(false);
        } else if (now - m_lastProgress >= std::chrono::seconds(1)) {
            m_lastProgress = now;
            for (const auto& row : m_rows) {
                if (row.result || !row.card) {
                    continue;
                }
                const auto s = row.card->snapshot();
                // A percent below 0, or a rate before any time has passed, goes out as null, so a
                // reader can tell unknown from 0.
                put({{"event", "progress"},
                     {"device", row.device},
                     {"activity", s.activity},
                     {"percent", s.percent >= 0 ? Json(s.percent) : Json(nullptr)},
                     {"bytesMoved", s.bytesMoved},
                     {"rateMBps", s.seconds > 0 ? Json(s.rateMBps()) : Json(nullptr)}});
            }
        }
    }

    // The final table and each card's summary; the exit status.
    int finish() {
        if (m_table) {
            drawTable(true);
            for (const auto& row : m_rows) {
                std::cout << row.device << ": " << row.result->summary << "\n";
                if (!row.seenBefore.empty()) {
                    std::cout << row.device << ": " << row.seenBefore << "\n";
                }
            }
            std::cout.flush();
        }
        // Starts false without rows, so a watch in which no card came does not count as passed.
        bool allPassed = !m_rows.empty();
        bool anyStarted = false;
        for (const auto& row : m_rows) {
            // A refused card counts against the run once another has started: with two cards
            // passed and one refused, anyStarted is true and allPassed false, which gives
            // kExitFailed. If all were refused, the status is kExitNotStarted.
            allPassed = allPassed && row.result->verdict == engines::BenchVerdict::Passed;
            anyStarted = anyStarted || row.card != nullptr;
        }
        if (!anyStarted) {
            return kExitNotStarted;
        }
        return allPassed ? kExitClean : kExitFailed;
    }

    DiagOutput& output() { return m_output; }

private:
    void put(const Json& object) {
        if (!m_table) {
            // An indent of -1 keeps the object on one line. Bytes that are not valid UTF-8 are
            // replaced, where the default handler would throw, and endl flushes so that a program
            // reading the pipe gets the line at once.
            std::cout << object.dump(-1, ' ', false, Json::error_handler_t::replace) << std::endl;
        }
    }

    void drawTable(bool last) {
        const auto lines = BenchTableLines(m_rows);
        std::string text;
        if (m_drawnLines != 0) {
            // Moves the cursor up over the table drawn before, 4 lines with "\033[4A"; each line
            // is then cleared and written again in place.
            text += "\033[" + std::to_string(m_drawnLines) + "A";
        }
        for (const auto& line : lines) {
            text += "\r\033[K" + line + "\n";
        }
        std::cout << text << std::flush;
        // After the last table the count goes back to 0, so no later drawing would move up over
        // the summaries printed below it.
        m_drawnLines = last ? 0 : lines.size();
    }

    // Cards the history has seen: their earlier verdicts, and a serial other cards carried.
    void noteSeenBefore(BenchRow& row) {
        if (!m_history || !row.identity) {
            return;
        }
        // Built with an empty result just for its serial and identity key, so the lookup uses the
        // same values that record() stores.
        const auto record = BenchTestRecord(row, {});
        const auto earlier = m_history->seenBefore(record.serial, record.identityKey);
        const auto others = m_history->otherCardsWithSerial(record.serial, record.identityKey);
        // A lookup that gives nothing counts as no earlier tests; the history is not a reason to
        // hold up the card.
        const auto earlierTests = earlier ? *earlier : std::vector<history::TestRecord>{};
        const auto otherCards = others ? *others : std::vector<std::string>{};
        Json seen = Json::array();
        for (const auto& test : earlierTests) {
            seen.push_back({{"startedAt", test.startedAt},
                            {"operation", test.operation},
                            {"verdict", test.verdict}});
        }
        row.seenBefore = history::SeenBeforeText(earlierTests, otherCards, record.serial);
        if (!row.seenBefore.empty()) {
            put({{"event", "seenBefore"},
                 {"device", row.device},
                 {"serial", record.serial},
                 {"earlierTests", seen},
                 {"serialOnOtherCards", otherCards.size()}});
        }
    }

    void record(const BenchRow& row) {
        // A card that was never tested leaves no entry. A failure to store is logged below and
        // does not change the exit status.
        if (!m_history || row.result->verdict == engines::BenchVerdict::NotStarted) {
            return;
        }
        if (const auto id = m_history->record(BenchTestRecord(row, *row.result)); !id) {
            m_output.log(Kind::Error,
                         row.device + ": the result could not go into the history: " + id.error());
        }
    }

    const BenchArgs& m_args;
    const engines::BenchTest m_test;
    const std::filesystem::path m_journals;
    std::optional<history::HistoryDatabase> m_history;
    DiagOutput m_output;
    const bool m_table;
    // Declared before m_rows so that it is destroyed after them: the cards in the rows were given
    // this queue and must be gone first.
    engines::BenchEventQueue m_sink;
    std::vector<BenchRow> m_rows; // the cards themselves stay put: rows hold them by pointer
    std::size_t m_drawnLines = 0;
    std::chrono::steady_clock::time_point m_lastProgress{};
};

// The removable drives that hold a card now.
std::vector<std::string> cardsPresent(const storage::SystemRoots& roots) {
    std::vector<std::string> devices;
    for (const auto& drive : storage::FillDriveList(true, roots)) {
        // A drive of size 0 is a reader with an empty slot.
        if (drive.sizeBytes != 0) {
            devices.push_back(drive.devicePath);
        }
    }
    return devices;
}

// The arguments, journal directory and history are checked before the question is asked, and no
// card is touched until it is answered, so a run that cannot keep its data or results ends early.
int runBench(const BenchArgs& args) {
    DiagOutput output(args.json);
    const auto test = engines::BenchTestNamed(args.test);
    if (!test) {
        output.log(Kind::Error, "Unknown test \"" + args.test + "\": use fakecheck or diagnose.");
        return kExitNotStarted;
    }
    if (args.watch && args.slots.empty()) {
        output.log(Kind::Error, "--watch tests every card put into the slots it names: pass "
                                "--slots.");
        return kExitNotStarted;
    }
    const std::vector<std::string> devices =
        args.slots.empty() ? cardsPresent(args.roots) : args.slots;
    if (devices.empty()) {
        output.log(Kind::Error, "No removable drive holds a card.");
        return kExitNotStarted;
    }
    std::filesystem::path journals;
    // Just the fake check that puts data back needs journals; otherwise the path stays empty and
    // no directory is made.
    if (*test == engines::BenchTest::FakeCheck && !args.destructive) {
        journals = engines::DefaultJournalDirectory();
        std::error_code ec;
        std::filesystem::create_directories(journals, ec);
        // create_directories reports no error for a directory that already exists, so write access
        // is tested on its own.
        if (journals.empty() || ec || ::access(journals.c_str(), W_OK) != 0) {
            output.log(Kind::Error, "Cannot write the undo journals into " + journals.string() +
                                        "; pass --destructive.");
            return kExitNotStarted;
        }
    }
    std::optional<history::HistoryDatabase> history;
    const auto location = history::ConfiguredLocation();
    // A missing location is turned into the same kind of error as a failed open, so one check
    // covers both.
    auto opened =
        location
            ? history::HistoryDatabase::open(*location)
            : tl::expected<history::HistoryDatabase, std::string>(tl::unexpected(location.error()));
    if (!opened) {
        output.log(Kind::Error, "The history cannot be opened: " + opened.error() + ".");
        return kExitNotStarted;
    }
    history = std::move(*opened);
    if (!args.yes &&
        !AskYesNo(engines::BenchQuestion(*test, !args.destructive, args.watch, devices))) {
        output.log(Kind::Warning, "Bench not started.");
        return kExitNotStarted;
    }

    std::optional<storage::DriveWatch> watch;
    // Started before the slots are scanned below, so a card put in between the two is not missed.
    // If it turns up in both, busyWith() keeps a running test from being started twice.
    if (args.watch) {
        auto started = storage::DriveWatch::start(args.roots);
        if (!started) {
            output.log(Kind::Error, started.error());
            return kExitNotStarted;
        }
        watch = std::move(*started);
    }
    Bench bench(args, *test, journals, std::move(history));
    // Cleared before the handlers are set, so a signal that arrives right after them is not lost.
    g_benchSignal = 0;
    const ScopedSignalHandlers handlers(onBenchSignal, {SIGINT, SIGTERM, SIGHUP});
    if (watch) {
        std::cerr << "Watching the slots; Ctrl-C ends." << std::endl;
    }
    // A watch starts with the named slots that hold a card now: given sdb and sdc with just sdb
    // filled, sdb starts here and sdc when its card arrives. Without a watch the list is used as
    // it is.
    for (const auto& device : args.watch ? cardsPresent(args.roots) : devices) {
        if (!args.watch || std::find(devices.begin(), devices.end(), device) != devices.end()) {
            bench.add(device);
        }
    }
    bool stopping = false;
    // Without a watch the loop ends when each row has a result. A watch also goes on while idle,
    // until a signal; after that it stays just for the cards still running.
    while (bench.running() || (watch && g_benchSignal == 0)) {
        // The flag makes this happen once, though the signal stays set. The loop goes on because
        // the stopped cards still have to report their end.
        if (g_benchSignal != 0 && !stopping) {
            stopping = true;
            bench.output().log(Kind::Info, "Stopping every card; data goes back first.");
            bench.stopAll();
        }
        if (watch) {
            // Waits at most 200 ms for a drive event, the same pace as the sleep in the other
            // branch, so pump() runs about five times a second either way.
            pollfd udev{watch->fd(), POLLIN, 0};
            ::poll(&udev, 1, 200);
            for (const auto& event : watch->takeEvents()) {
                const auto& path = event.drive.devicePath;
                // Events are still taken while stopping, but no new card starts then. A card must
                // also have a size, be in a named slot and not be under test already.
                if (event.kind == storage::DriveEvent::Kind::Arrived &&
                    event.drive.sizeBytes != 0 && g_benchSignal == 0 && !bench.busyWith(path) &&
                    std::find(devices.begin(), devices.end(), path) != devices.end()) {
                    bench.add(path);
                }
            }
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        bench.pump();
    }
    bench.pump();
    const int status = bench.finish();
    // A signal that interrupted running cards decides the exit code. Ctrl-C on an idle watch ends
    // the loop with stopping still false, so the verdicts of the cards tested decide.
    return stopping ? ExitCodeForSignal(g_benchSignal) : status;
}

} // namespace

void addBenchCommand(CLI::App& app, ExitStatus& status, const MachineSettings& machine) {
    // Shared with the callback, which runs during parsing after this function has returned; the
    // options write into its fields until then. status is held by reference and must live as long
    // as app.
    auto args = std::make_shared<BenchArgs>();
    args->roots = machine.roots;
    args->cardSilenceLimit = machine.cardSilenceLimit;
    args->cyclePauseMs = 0;
    CLI::App* command = app.add_subcommand(
        "bench", "Test many cards at once, each on its own, and keep every result in the history");
    command->footer(
        "Tests: fakecheck (the capacity check; the cards' data goes back at its end unless "
        "--destructive) and diagnose (the full write and read test with the stamped pattern: "
        "erases the cards). A card that fails, stops answering or is pulled ends only its own "
        "row. The exit status is 0 when every card passed, 1 when any did not, 2 when none "
        "could start.");
    command->add_option("--test", args->test, "fakecheck or diagnose")->required();
    // The comma delimiter makes two slots of "/dev/sdb,/dev/sdc".
    command
        ->add_option("--slots", args->slots,
                     "Whole-disk device nodes of the slots, e.g. /dev/sdb,/dev/sdc (default: "
                     "every removable drive that holds a card)")
        ->delimiter(',');
    command->add_flag("--watch", args->watch,
                      "Go on testing each card put into the slots until Ctrl-C");
    command->add_flag("--json", args->json, "JSON lines on stdout, also on a terminal");
    command->add_flag("--yes,-y", args->yes, "Do not ask before writing to the cards");
    command->add_flag("--allow-fixed", args->allowFixed,
                      "Accept devices that are not removable drives");
    command->add_flag("--destructive", args->destructive,
                      "fakecheck: do not save and put back what the check overwrites");
    command->callback([args, &status] { status.code = runBench(*args); });
}

} // namespace quilvorn::cli
