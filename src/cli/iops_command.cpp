// quilvorn-cli iops DEVICE: random 4 KiB reads and writes at queue depth 1, as the application
// classes are rated; every place written gets back the bytes it held.

#include "engines/promise/card_classes.h"
#include "engines/promise/iops_check.h"
#include "engines/report/speed_report.h"
#include "promise_command.h"

#include <cstdio>
#include <memory>

namespace quilvorn::cli {

namespace {

struct IopsArgs {
    PromiseCommandArgs common;
    double seconds = 10;
};

std::string progressLine(const engines::PromiseProgress& progress) {
    return std::string(engines::PromisePhaseText(
               static_cast<engines::PromisePhase>(progress.phase.load()))) +
           "  " + std::to_string(progress.operations.load()) + " transfers";
}

std::string iopsText(double iops) {
    char text[32];
    std::snprintf(text, sizeof text, "%.0f IOPS", iops);
    return text;
}

std::vector<std::string> lines(const engines::IopsReport& report,
                               const std::vector<std::string>& appVerdicts) {
    std::vector<std::string> out = {
        "Region: the first " + MegabytesText(report.regionBytes) + " of the card, seed " +
            std::to_string(report.seed),
        "Random 4 KiB reads, queue depth 1: " + iopsText(report.readIops()),
        "Random 4 KiB writes, queue depth 1: " + iopsText(report.writeIops()),
        "Sequential writes over " + MegabytesText(report.sequentialBytes) + ": " +
            engines::FormatRate(report.sequentialRate())};
    if (report.unreadablePlaces != 0) {
        out.push_back(std::to_string(report.unreadablePlaces) +
                      " places could not be read and were left as they were");
    }
    out.insert(out.end(), appVerdicts.begin(), appVerdicts.end());
    return out;
}

int runIops(const IopsArgs& args) {
    const PromiseCommandArgs& common = args.common;
    DiagOutput output(common.json);
    auto device = OpenForPromise(common, output, [](const std::string& card) {
        return "The test reads 4 KiB places in the first GiB of " + card +
               " and writes each back as it was. Go on?";
    });
    if (!device) {
        return kExitNotStarted;
    }
    std::atomic<int> stop{0};
    engines::PromiseProgress progress;
    engines::IopsParams params;
    params.device = &*device;
    params.secondsPerKind = args.seconds;
    params.stop = &stop;
    params.progress = &progress;
    const std::string startLine = "Small transfers on " + common.device +
                                  "; the card's data stays as it is. Ctrl-C stops the "
                                  "test.";
    engines::IopsReport report;
    const PromiseRunEnd ran = RunPromiseWorker(
        common, output, startLine, progress, stop, [&] { report = engines::RunIopsCheck(params); },
        [&] { return progressLine(progress); });

    const bool finished = report.end == engines::PromiseEnd::Finished;
    nlohmann::ordered_json json =
        PromiseJson("iops", report.end, report.error, common.device, ran.silent);
    nlohmann::ordered_json apps = nlohmann::ordered_json::object();
    std::vector<std::string> appVerdicts;
    for (const engines::AppClass& app : engines::kAppClasses) {
        const bool met = engines::MeetsAppClass(app, report.readIops(), report.writeIops(),
                                                report.sequentialRate());
        apps[app.name] = finished ? nlohmann::ordered_json(met ? "met" : "not met") : nullptr;
        if (finished) {
            appVerdicts.push_back(std::string(app.name) + ": " + (met ? "met" : "not met"));
        }
    }
    json["seed"] = report.seed;
    json["regionBytes"] = report.regionBytes;
    json["reads"] = report.reads;
    json["readSeconds"] = report.readSeconds;
    json["readIops"] = report.readIops();
    json["writes"] = report.writes;
    json["writeSeconds"] = report.writeSeconds;
    json["writeIops"] = report.writeIops();
    json["sequentialBytes"] = report.sequentialBytes;
    json["sequentialRate"] = report.sequentialRate();
    json["unreadablePlaces"] = report.unreadablePlaces;
    json["appClasses"] = apps;
    return FinishPromise(common, output, ran, report.end, report.error, finished, json,
                         lines(report, appVerdicts));
}

} // namespace

void addIopsCommand(CLI::App& app, ExitStatus& status, const MachineSettings& machine) {
    auto args = std::make_shared<IopsArgs>();
    args->common.roots = machine.roots;
    args->common.cardSilenceLimit = machine.cardSilenceLimit;
    CLI::App* command = app.add_subcommand(
        "iops", "Random 4 KiB reads and writes at queue depth 1 in the first GiB of the card, "
                "and the application class verdicts (A1, A2); the card's data stays as it is");
    command->footer(
        "Each write puts back the bytes its place held: a batch of 256 places is read first, "
        "then written back in the same order, the writes timed; so no journal is needed, and a "
        "stop at any moment leaves the card as it was. A place that cannot be read is not "
        "written. The sequential rate for A1 and A2 is measured the same way over 256 MiB; a "
        "card whose rate falls after a fast cache shows it with the sustain command. Through "
        "Linux's usual SD stack and USB readers A2 cards often measure below A1 (A2 needs the "
        "host's command queue and cache).");
    AddPromiseOptions(command, args->common);
    command->add_option("--seconds", args->seconds, "How long to time reads, and then writes")
        ->check(CLI::Range(1.0, 3600.0));
    command->callback([args, &status] { status.code = runIops(*args); });
}

} // namespace quilvorn::cli
