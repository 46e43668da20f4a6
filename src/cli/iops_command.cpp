// quilvorn-cli iops DEVICE: random 4 KiB reads and writes at queue depth 1, as the application
// classes are rated; every place written gets back the bytes it held.

#include "engines/promise/card_classes.h"
#include "engines/promise/iops_check.h"
#include "engines/report/speed_report.h"
#include "promise_command.h"

#include <memory>

namespace quilvorn::cli {

namespace {

// AddPromiseOptions fills most of common from the command line; its roots and silence limit come
// from the machine settings. The 10 seconds hold when --seconds is not given.
struct IopsArgs {
    PromiseCommandArgs common;
    double seconds = 10;
};

// Called by the polling thread while the worker is still counting, hence the atomic loads. The
// phase and the count are loaded one after the other, so at a change of phase they may belong to
// slightly different moments.
std::string progressLine(const engines::PromiseProgress& progress) {
    return std::string(engines::PromisePhaseText(
               static_cast<engines::PromisePhase>(progress.phase.load()))) +
           "  " + std::to_string(progress.operations.load()) + " transfers";
}

// Adds the measured values to the frame it is given, so the common fields come first in the
// output. Throughout, null means not measured, which a reader can tell from a measured zero.
nlohmann::ordered_json iopsJson(const engines::PromiseCheck& check,
                                const engines::IopsReport& report, nlohmann::ordered_json json) {
    nlohmann::ordered_json apps = nlohmann::ordered_json::object();
    // Each class is entered first and overwritten below if it was judged. Scripts therefore find
    // all the class names after any run, in the order of kAppClasses.
    for (const engines::AppClass& app : engines::kAppClasses) {
        apps[app.name] = nullptr; // not judged: the run did not finish
    }
    for (const engines::AppClassVerdict& app : engines::JudgeAppClasses(report)) {
        apps[app.name] = app.met ? "met" : "not met";
    }
    json["seed"] = report.seed;
    json["regionBytes"] = report.regionBytes;
    json["reads"] = report.reads;
    json["readSeconds"] = report.readSeconds;
    json["readIops"] = report.readIops();
    json["writes"] = report.writes;
    json["writeSeconds"] = report.writeSeconds;
    json["writeIops"] = report.writeIops();
    // Generic because it takes counts as well as rates. The value is worked out before the call
    // even when measured is false; it is then dropped for null.
    const auto known = [](bool measured, auto value) {
        return measured ? nlohmann::ordered_json(value) : nlohmann::ordered_json(nullptr);
    };
    // A depth of 0 in the report marks that there are no deep timings, and queueDepth and the deep
    // fields then all become null together. The device's own depth is tested apart from this, so
    // it can be known while the deep figures are null.
    const bool deep = report.queueDepth != 0;
    json["deviceQueueDepth"] = known(check.deviceQueueDepth() != 0, check.deviceQueueDepth());
    json["queueDepth"] = known(deep, report.queueDepth);
    json["deepReads"] = known(deep, report.deepReads);
    json["deepReadSeconds"] = known(deep, report.deepReadSeconds);
    json["deepReadIops"] = known(deep, report.deepReadIops());
    json["deepWrites"] = known(deep, report.deepWrites);
    json["deepWriteSeconds"] = known(deep, report.deepWriteSeconds);
    json["deepWriteIops"] = known(deep, report.deepWriteIops());
    json["sequentialBytes"] = report.sequentialBytes;
    json["sequentialRate"] = report.sequentialRate();
    json["unreadablePlaces"] = report.unreadablePlaces;
    json["appClasses"] = apps;
    return json;
}

// Builds the request and leaves the whole course, from the question to the exit status, to
// RunPromiseCommand. The check stays on this stack frame until that call returns, so the lambda
// may hold it by reference.
int runIops(const IopsArgs& args) {
    engines::PromiseRequest request;
    request.kind = engines::PromiseKind::Iops;
    request.device = args.common.device;
    request.seconds = args.seconds;
    request.roots = args.common.roots;
    const engines::PromiseCheck check(request);
    return RunPromiseCommand(
        args.common, check, progressLine,
        [&check](const engines::PromiseOutcome& outcome, nlohmann::ordered_json frame) {
            return iopsJson(check, outcome.iopsReport, std::move(frame));
        });
}

} // namespace

void addIopsCommand(CLI::App& app, ExitStatus& status, const MachineSettings& machine) {
    auto args = std::make_shared<IopsArgs>();
    // These two have no command-line option; they have to be copied here, before the callback can
    // run.
    args->common.roots = machine.roots;
    args->common.cardSilenceLimit = machine.cardSilenceLimit;
    CLI::App* command = app.add_subcommand(
        "iops", "Random 4 KiB reads and writes at queue depth 1 (and 32 where the device takes "
                "more than one at a time) in the first GiB of the card, and the application class "
                "verdicts (A1, A2); the card's data stays as it is");
    command->footer(
        "Each write puts back the bytes its place held: a batch of 256 places is read first, "
        "then written back in the same order, the writes timed; so no journal is needed, and a "
        "stop at any moment leaves the card as it was. A place that cannot be read is not "
        "written. The sequential rate for A1 and A2 is measured the same way over 256 MiB; a "
        "card whose rate falls after a fast cache shows it with the sustain command. Through "
        "Linux's usual SD stack and USB readers A2 cards often measure below A1 (A2 needs the "
        "host's command queue and cache). Where sysfs says the device takes more than one "
        "transfer at a time (a reader with UAS; a USB reader without it takes one), the random "
        "transfers are timed again with up to 32 in flight, from as many threads; the verdicts "
        "stay those of queue depth 1.");
    AddPromiseOptions(command, args->common);
    // A value outside 1 to 3600 is a usage error in the parse, so runIops does not see it. The
    // time counts for each direction: the default asks for 10 seconds of reads and then 10 of
    // writes.
    command->add_option("--seconds", args->seconds, "How long to time reads, and then writes")
        ->check(CLI::Range(1.0, 3600.0));
    // Copying args keeps the options alive for the parser, which writes into them after this
    // function has returned.
    command->callback([args, &status] { status.code = runIops(*args); });
}

} // namespace quilvorn::cli
