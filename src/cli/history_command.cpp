// quilvorn-cli history: the tests the history keeps, as a table, JSON lines or a CSV file,
// filtered by serial, verdict and date.

#include "commands.h"
#include "history/history_database.h"
#include "json_text.h"
#include "storage/host_file.h"

#include <cstdio>
#include <iostream>

namespace quilvorn::cli {

namespace {

using Json = nlohmann::ordered_json;

// The parser writes into these fields and runHistory reads them. When both json and csv are given,
// csv wins, because runHistory tests it first.
struct HistoryArgs {
    bool json = false;
    std::string csv;
    history::HistoryQuery query;
};

// A stored JSON text as JSON again; text that is no JSON stays text.
Json parsed(const std::string& text) {
    // The false turns exceptions off, so malformed text gives a discarded value instead of a
    // throw, and one bad record cannot end the whole listing.
    const Json value = Json::parse(text, nullptr, false);
    return value.is_discarded() ? Json(text) : value;
}

// The ordered type keeps the keys in the order written here. The figures, card and result are
// stored as text; parsed() nests them as real JSON, so that a script need not parse a string a
// second time.
Json recordJson(const history::TestRecord& t) {
    return {{"id", t.id},
            {"serial", t.serial},
            {"identity", t.identityKey},
            {"device", t.device},
            {"slot", t.slot},
            {"operation", t.operation},
            {"startedAt", t.startedAt},
            {"endedAt", t.endedAt},
            {"verdict", t.verdict},
            {"figures", parsed(t.figures)},
            {"badSectors", t.badSectors},
            {"programVersion", t.programVersion},
            {"card", parsed(t.cardJson)},
            {"result", parsed(t.resultJson)}};
}

// The widths are minimums: a longer value is printed whole and pushes the rest of its row to the
// right. The last column has no width and may be of any length.
void printTable(const std::vector<history::TestRecord>& tests) {
    std::printf("%-20s  %-9s  %-11s  %11s  %-12s  %s\n", "Started", "Test", "Verdict",
                "Bad sectors", "Serial", "Device");
    for (const auto& t : tests) {
        // The cast makes the argument fit %llu whatever integer type the record uses.
        std::printf("%-20s  %-9s  %-11s  %11llu  %-12s  %s\n", t.startedAt.c_str(),
                    t.operation.c_str(), t.verdict.c_str(),
                    static_cast<unsigned long long>(t.badSectors), t.serial.c_str(),
                    t.device.c_str());
    }
    std::fflush(stdout);
}

// Finds the database, opens it, queries it, then writes one form of output. Without a location the
// status is kExitNotStarted; a failure to open, query or save gives kExitFailed. Finding no tests
// is no failure: the table is then its heading alone and the JSON output has no lines.
int runHistory(const HistoryArgs& args) {
    const auto location = history::ConfiguredLocation();
    if (!location) {
        std::cerr << "quilvorn-cli: " << location.error() << "\n";
        return kExitNotStarted;
    }
    auto db = history::HistoryDatabase::open(*location);
    if (!db) {
        std::cerr << "quilvorn-cli: the history cannot be opened: " << db.error() << "\n";
        return kExitFailed;
    }
    const auto tests = db->find(args.query);
    if (!tests) {
        std::cerr << "quilvorn-cli: " << tests.error() << "\n";
        return kExitFailed;
    }
    if (!args.csv.empty()) {
        const std::string text = history::ToCsv(*tests);
        // The callback has to say whether the write succeeded, so the result of WriteAll is
        // reduced to true or false here; the reason for a failure is taken from saved below.
        const auto saved = storage::SaveHostFile(args.csv, [&](int fd) {
            return static_cast<bool>(storage::WriteAll(fd, text.data(), text.size()));
        });
        if (!saved) {
            std::cerr << "quilvorn-cli: cannot write " << args.csv << ": "
                      << saved.error().message() << "\n";
            return kExitFailed;
        }
        // The count goes to stderr, as the errors do, so stdout stays empty in CSV mode.
        std::cerr << tests->size() << " tests written to " << args.csv << ".\n";
        return kExitClean;
    }
    if (args.json) {
        for (const auto& t : *tests) {
            std::cout << JsonLine(recordJson(t)) << "\n";
        }
        std::cout.flush();
    } else {
        printTable(*tests);
    }
    return kExitClean;
}

} // namespace

void addHistoryCommand(CLI::App& app, ExitStatus& status) {
    // The options keep references into this object after the function returns. The callback holds
    // a copy of the pointer, which keeps the object alive until the command has run.
    auto args = std::make_shared<HistoryArgs>();
    CLI::App* command = app.add_subcommand("history", "The tests the bench has kept, oldest first");
    command->footer("The history is kept in $XDG_DATA_HOME/quilvorn/history.sqlite "
                    "(~/.local/share/quilvorn/history.sqlite), or in the PostgreSQL database "
                    "that the file history-database in the configuration folder "
                    "(~/.config/quilvorn) names, e.g. \"host=server dbname=quilvorn user=bench\".");
    command->add_flag("--json", args->json, "One JSON object per test, with its whole result");
    command->add_option("--csv", args->csv, "Write the tests to this CSV file instead");
    command->add_option("--serial", args->query.serial, "Only the tests of cards with this serial");
    command->add_option("--verdict", args->query.verdict,
                        "Only tests with this verdict: passed, fake, bad, failed, removed, "
                        "silent or stopped");
    command->add_option("--from", args->query.from,
                        "Only tests started at or after this UTC date, e.g. 2026-12-01");
    command->add_option("--to", args->query.to, "Only tests started before this UTC date");
    // The callback runs during the parse, once the values are in args; status is held by reference
    // and must outlive the parse.
    command->callback([args, &status] { status.code = runHistory(*args); });
}

} // namespace quilvorn::cli
