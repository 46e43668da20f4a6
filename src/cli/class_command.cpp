// quilvorn-cli class DEVICE: does the card keep the speed class it claims? Recording units over
// whole allocation units, the rate per 4 MiB sub-unit, a verdict per class up to the claim.

#include "engines/promise/class_check.h"
#include "engines/report/speed_report.h"
#include "promise_command.h"
#include "storage/card_identity.h"

#include <algorithm>
#include <cmath>
#include <memory>

namespace quilvorn::cli {

namespace {

struct ClassArgs {
    PromiseCommandArgs common;
    std::uint64_t bytes = 0;
    std::vector<std::string> labels;
};

// What the card claims: the label's classes when given, else its SD status.
std::vector<engines::CardClass> claimedClasses(const ClassArgs& args,
                                               const std::optional<storage::CardIdentity>& card) {
    std::vector<engines::CardClass> claimed;
    if (!args.labels.empty()) {
        for (const std::string& label : args.labels) {
            claimed.push_back(*engines::ClassNamed(label));
        }
    } else if (card && card->sd && card->sd->ssr) {
        claimed = engines::ClaimedClasses(*card->sd->ssr);
    }
    std::vector<engines::CardClass> judged;
    for (const engines::CardClass& c : claimed) {
        for (const engines::CardClass& lower : engines::ClassesUpTo(c)) {
            if (std::none_of(judged.begin(), judged.end(), [&](const engines::CardClass& j) {
                    return std::string(j.name) == lower.name;
                })) {
                judged.push_back(lower);
            }
        }
    }
    return judged;
}

// The card's AU from its SD status, in whole 4 MiB sub-units; 0 when it names none.
std::uint64_t allocationUnit(const std::optional<storage::CardIdentity>& card) {
    if (!card || !card->sd || !card->sd->ssr) {
        return 0;
    }
    const storage::CardSsr& ssr = *card->sd->ssr;
    const std::uint64_t au = ssr.uhsAuBytes != 0 ? ssr.uhsAuBytes : ssr.auBytes;
    if (au == 0) {
        return 0;
    }
    return (au + engines::kSubUnitBytes - 1) / engines::kSubUnitBytes * engines::kSubUnitBytes;
}

std::string progressLine(const engines::PromiseProgress& progress) {
    return "Writing  " + MegabytesText(progress.bytesDone.load()) + " of " +
           MegabytesText(progress.bytesToDo.load());
}

std::string milliseconds(double seconds) {
    return std::to_string(std::llround(seconds * 1000)) + " ms";
}

int runClass(const ClassArgs& args) {
    const PromiseCommandArgs& common = args.common;
    DiagOutput output(common.json);
    const auto card = storage::ReadCardIdentity(common.device, common.roots);
    auto device = OpenForPromise(common, output, [&](const std::string& described) {
        return "The test writes over " +
               (args.bytes != 0 ? "the first " + MegabytesText(args.bytes) + " of "
                                : std::string("all of ")) +
               described + ": data on the card will be lost. Go on?";
    });
    if (!device) {
        return kExitNotStarted;
    }
    std::atomic<int> stop{0};
    engines::PromiseProgress progress;
    engines::ClassParams params;
    params.device = &*device;
    params.bytes = args.bytes;
    params.auBytes = allocationUnit(card);
    params.classes = claimedClasses(args, card);
    if (card && card->usb && card->usb->ceilingMBps) {
        params.busCeiling = *card->usb->ceilingMBps;
    }
    params.stop = &stop;
    params.progress = &progress;
    if (params.classes.empty()) {
        output.log(DiagOutput::Kind::Warning,
                   "The card claims no speed class that can be read here; name the label's with "
                   "--label (C10, U1, U3, V30, ...) for verdicts.");
    }
    const std::string startLine = "Class check on " + common.device + ". Ctrl-C stops the test.";
    engines::ClassReport report;
    const PromiseRunEnd ran = RunPromiseWorker(
        common, output, startLine, progress, stop, [&] { report = engines::RunClassCheck(params); },
        [&] { return progressLine(progress); });

    std::vector<std::string> lines = {
        "Allocation unit: " + std::to_string(report.auBytes >> 20) + " MiB" +
            (params.auBytes == 0 ? " (the card names none here)" : "") + "; written " +
            MegabytesText(report.bytesWritten) + " in 512 KiB units",
        "Slowest 4 MiB sub-unit: " + engines::FormatRate(report.minimumRate) + " at " +
            MegabytesText(report.minimumAt) + "; mean " + engines::FormatRate(report.meanRate),
        "Longest write busy: " + milliseconds(report.longestBusySeconds) + " at " +
            MegabytesText(report.longestBusyAt)};
    nlohmann::ordered_json verdicts = nlohmann::ordered_json::array();
    bool allMet = true;
    for (const engines::ClassJudgement& j : report.verdicts) {
        const std::string text = engines::ClassVerdictText(j.verdict);
        verdicts.push_back({{"class", j.cardClass.name},
                            {"promisedRate", j.cardClass.megabytesPerSecond},
                            {"verdict", text}});
        lines.push_back(std::string(j.cardClass.name) + ": " + text +
                        (j.verdict == engines::ClassVerdict::NotMet
                             ? " (" + engines::FormatRate(report.minimumRate) + ")"
                             : ""));
        allMet = allMet && j.verdict == engines::ClassVerdict::Met;
    }
    nlohmann::ordered_json json =
        PromiseJson("class", report.end, report.error, common.device, ran.silent);
    json["auBytes"] = report.auBytes;
    json["regionBytes"] = report.regionBytes;
    json["bytesWritten"] = report.bytesWritten;
    json["minimumRate"] = report.minimumRate;
    json["minimumAt"] = report.minimumAt;
    json["meanRate"] = report.meanRate;
    json["longestBusySeconds"] = report.longestBusySeconds;
    json["longestBusyAt"] = report.longestBusyAt;
    json["busCeiling"] = params.busCeiling ? nlohmann::ordered_json(*params.busCeiling) : nullptr;
    json["claimFrom"] = !args.labels.empty()      ? nlohmann::ordered_json("label")
                        : !params.classes.empty() ? nlohmann::ordered_json("card")
                                                  : nlohmann::ordered_json(nullptr);
    json["verdicts"] = verdicts;
    nlohmann::ordered_json rates = nlohmann::ordered_json::array();
    for (const engines::RateSample& unit : report.subUnits) {
        rates.push_back(unit.megabytesPerSecond());
    }
    json["rateUnit"] = "MB/s (10^6 bytes per second)";
    json["subUnitRates"] = rates;
    return FinishPromise(common, output, ran, report.end, report.error, allMet, json, lines);
}

} // namespace

void addClassCommand(CLI::App& app, ExitStatus& status, const MachineSettings& machine) {
    auto args = std::make_shared<ClassArgs>();
    args->common.roots = machine.roots;
    args->common.cardSilenceLimit = machine.cardSilenceLimit;
    CLI::App* command = app.add_subcommand(
        "class", "Does the card keep its speed class? Writes 512 KiB units over whole "
                 "allocation units (destroys the data there) and judges each class up to the "
                 "one claimed");
    command->footer(
        "The rate is averaged over each 4 MiB sub-unit; a class is met when the slowest "
        "sub-unit stays at or above its figure (C10, U1, V10: 10 MB/s; U3, V30: 30 MB/s; MB is "
        "10^6 bytes) and no write is busy longer than 250 ms. The claim comes from the card's "
        "SD status where the kernel shows it, else from --label. Through a reader too slow for "
        "a class, a class not reached 'cannot be judged through this reader'. The host cannot "
        "manage the card's allocation units as a certified tester does: a card that misses by "
        "a few percent here has not been proven fake. Exit status 0 only when every class "
        "judged was met.");
    AddPromiseOptions(command, args->common);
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
            return engines::ClassNamed(text) ? std::string() : "unknown class " + text;
        });
    command->callback([args, &status] { status.code = runClass(*args); });
}

} // namespace quilvorn::cli
