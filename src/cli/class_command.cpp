// quilvorn-cli class DEVICE: does the card keep the speed class it claims? Recording units over
// whole allocation units, the rate per 4 MiB sub-unit, a verdict per class up to the claim.

#include "engines/fake/undo_journal.h"
#include "engines/promise/class_check.h"
#include "engines/report/speed_report.h"
#include "promise_command.h"

#include <memory>

namespace quilvorn::cli {

namespace {

// Filled by the option parser after addClassCommand has returned, and read when the callback runs.
// Without their options, bytes stays 0 and journalDir stays empty, which runClass turns into the
// default directory.
struct ClassArgs {
    PromiseCommandArgs common;
    std::uint64_t bytes = 0;
    std::vector<std::string> labels;
    bool keepData = false;
    std::string journalDir;
};

// The phase and the two counters are loaded one after the other, so a line may mix values from
// slightly different moments; it serves for display only.
std::string progressLine(const engines::PromiseProgress& progress) {
    return std::string(engines::PromisePhaseText(
               static_cast<engines::PromisePhase>(progress.phase.load()))) +
           "  " + MegabytesText(progress.bytesDone.load()) + " of " +
           MegabytesText(progress.bytesToDo.load());
}

// Adds the class figures to the frame it is given and returns it. Most come from the report, but
// the bus ceiling and the source of the claim are asked of the check, which must therefore still
// exist. The keys appear in the order they are first set here, because ordered_json keeps
// insertion order.
nlohmann::ordered_json classJson(const engines::PromiseCheck& check,
                                 const engines::ClassReport& report, nlohmann::ordered_json json) {
    nlohmann::ordered_json verdicts = nlohmann::ordered_json::array();
    for (const engines::ClassJudgement& j : report.verdicts) {
        // Three pairs that each start with a string make one JSON object, so the array gets one
        // object per class judged.
        verdicts.push_back({{"class", j.cardClass.name},
                            {"promisedRate", j.cardClass.megabytesPerSecond},
                            {"verdict", engines::ClassVerdictText(j.verdict)}});
    }
    json["auBytes"] = report.auBytes;
    json["regionBytes"] = report.regionBytes;
    json["bytesWritten"] = report.bytesWritten;
    json["minimumRate"] = report.minimumRate;
    json["minimumAt"] = report.minimumAt;
    json["meanRate"] = report.meanRate;
    json["longestBusySeconds"] = report.longestBusySeconds;
    json["longestBusyAt"] = report.longestBusyAt;
    const auto ceiling = check.busCeiling();
    // The key is written even without a ceiling, as null, so a reader can tell an unknown ceiling
    // from a number.
    json["busCeiling"] = ceiling ? nlohmann::ordered_json(*ceiling) : nullptr;
    // There is no default branch: a claim source added to the enum needs its own case, or
    // claimFrom would be left out of the result.
    switch (check.claimSource()) {
    case engines::ClaimSource::Label:
        json["claimFrom"] = "label";
        break;
    case engines::ClaimSource::Card:
        json["claimFrom"] = "card";
        break;
    case engines::ClaimSource::None:
        json["claimFrom"] = nullptr;
        break;
    }
    json["verdicts"] = verdicts;
    json["keptData"] = report.keptData;
    json["restoredPlaces"] = report.restoredPlaces;
    json["unrestoredPlaces"] = report.unrestoredPlaces;
    // An empty path means no journal was kept and becomes null. Both arms are wrapped in the JSON
    // type so that the conditional has a single type.
    json["keptJournal"] = report.keptJournal.empty()
                              ? nlohmann::ordered_json(nullptr)
                              : nlohmann::ordered_json(report.keptJournal.string());
    // Rates keep the order of subUnits. They count in units of 10^6 bytes, while a sub-unit is 4
    // MiB: one that took 0.1 s is listed as about 41.9, not 40.
    nlohmann::ordered_json rates = nlohmann::ordered_json::array();
    for (const engines::RateSample& unit : report.subUnits) {
        rates.push_back(unit.megabytesPerSecond());
    }
    json["rateUnit"] = "MB/s (10^6 bytes per second)";
    json["subUnitRates"] = rates;
    return json;
}

// Copies the arguments into a request, builds the check from it and lets RunPromiseCommand run it;
// what that returns becomes the exit status.
int runClass(const ClassArgs& args) {
    engines::PromiseRequest request;
    request.kind = engines::PromiseKind::Class;
    request.device = args.common.device;
    request.bytes = args.bytes;
    request.labels = args.labels;
    request.roots = args.common.roots;
    request.keepData = args.keepData;
    request.journalDirectory = args.journalDir.empty() ? engines::DefaultJournalDirectory()
                                                       : std::filesystem::path(args.journalDir);
    // Lives in this frame and is captured by reference below, so the JSON callback must not be
    // kept beyond the RunPromiseCommand call.
    const engines::PromiseCheck check(request);
    return RunPromiseCommand(
        args.common, check, progressLine,
        [&check](const engines::PromiseOutcome& outcome, nlohmann::ordered_json frame) {
            return classJson(check, outcome.classReport, std::move(frame));
        });
}

} // namespace

// Only registers the subcommand; the card is not touched until the callback runs. The values
// needed from machine are copied here, whereas status is kept by reference and has to outlive the
// parsing.
void addClassCommand(CLI::App& app, ExitStatus& status, const MachineSettings& machine) {
    // The options below are bound to fields of this object and write to them during parsing, after
    // this function has returned. The copy of the pointer held by the callback keeps it alive
    // until then; a local variable would leave them dangling.
    auto args = std::make_shared<ClassArgs>();
    args->common.roots = machine.roots;
    args->common.cardSilenceLimit = machine.cardSilenceLimit;
    CLI::App* command = app.add_subcommand(
        "class", "Does the card keep its speed class? Writes 512 KiB units over whole "
                 "allocation units (destroys the data there, unless --keep-data) and judges each "
                 "class up to the one claimed");
    command->footer(
        "The rate is averaged over each 4 MiB sub-unit; a class is met when the slowest "
        "sub-unit stays at or above its figure (C10, U1, V10: 10 MB/s; U3, V30: 30 MB/s; MB is "
        "10^6 bytes) and no write is busy longer than 250 ms. The claim comes from the card's "
        "SD status where the kernel shows it, else from --label. Through a reader too slow for "
        "a class, a class not reached 'cannot be judged through this reader'. The host cannot "
        "manage the card's allocation units as a certified tester does: a card that misses by "
        "a few percent here has not been proven fake. With --keep-data the part of the card "
        "checked (1 GiB unless --bytes) is first saved in an undo journal on this computer, "
        "which needs as much free space, and goes back when the test ends, also after Ctrl-C; "
        "after a kill or a power cut it goes back at the next class check or capacity check "
        "of the card. Exit status 0 only when every class judged was met and the data went "
        "back.");
    AddPromiseOptions(command, args->common);
    // AsSizeValue(false) reads K, M and G as powers of 1024, so 64M is stored as 67108864.
    command
        ->add_option("--bytes", args->bytes,
                     "Write only this much from the start of the card, in whole allocation units "
                     "(K, M, G: powers of 1024)")
        ->transform(CLI::AsSizeValue(false));
    command
        ->add_option("--label", args->labels,
                     "A class printed on the card: C2 ... C10, U1, "
                     "U3, V6 ... V90 (may be given more than once)")
        ->check([](const std::string& text) {
            // CLI11 takes an empty string as acceptance and any other text as the error message,
            // so an unknown class stops the parsing before runClass is reached. The check does not
            // rewrite the label, which goes into the request as typed.
            return engines::ClassNamed(text) ? std::string() : "unknown class " + text;
        });
    command->add_flag("--keep-data", args->keepData,
                      "Keep the card's data: save what is written over and put it back");
    command->add_option("--journal-dir", args->journalDir,
                        "Where the undo journal goes (default: $XDG_STATE_HOME/quilvorn or "
                        "~/.local/state/quilvorn)");
    command->callback([args, &status] { status.code = runClass(*args); });
}

} // namespace quilvorn::cli
