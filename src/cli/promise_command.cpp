/*
 * Carries the commands that test a card by writing to it through one common course: notes,
 * question, opening, run, output, exit status. RunPromiseCommand leads it. The test runs in a
 * worker thread while the calling thread polls for signals and shows progress; a signal and a
 * silent card both end up in the same stop flag, which the work has to heed. The signal state is
 * global and reset at each start, so only one run may be under way at a time.
 */
#include "promise_command.h"

#include "diag_preflight.h"
#include "engines/stall_watch.h"
#include "json_text.h"
#include "quilvorn_version.h"
#include "results/time_text.h"
#include "signal_handlers.h"
#include "terminal_question.h"

#include <ctime>
#include <iostream>
#include <signal.h>
#include <thread>

namespace quilvorn::cli {

namespace {

using Kind = DiagOutput::Kind;

// Set by the signal handler: the run stops at the next transfer.
std::atomic<int> g_stopPromise{0};
// Kept beside the stop flag because the number decides the exit status later.
std::atomic<int> g_promiseStopSignal{0};
// An atomic that used a lock could deadlock if the signal interrupted the thread holding it.
static_assert(std::atomic<int>::is_always_lock_free, "set from a signal handler");

// The number is stored before the flag, so whoever sees the flag finds the number too.
extern "C" void onPromiseStopSignal(int signal) {
    g_promiseStopSignal.store(signal);
    g_stopPromise.store(1);
}

} // namespace

// The options keep references to args, which must therefore live until the parse is over.
void AddPromiseOptions(CLI::App* command, PromiseCommandArgs& args) {
    command->add_option("DEVICE", args.device, "Whole-disk device node of the card, e.g. /dev/sdb")
        ->required();
    command->add_flag("--yes,-y", args.yes, "Do not ask before writing to the card");
    command->add_flag("--allow-fixed", args.allowFixed,
                      "Accept a device that is not a removable drive");
    command->add_flag("--unmount", args.unmount, "Unmount the card's file systems first");
    command->add_flag("--json", args.json, "Print the result as one JSON object");
}

// Yields no device when the check fails or the user declines. The medium is checked before the
// question, which needs its description, and the device is cleared and opened last, so a refusal
// ends before that.
std::optional<storage::RawDevice>
OpenForPromise(const PromiseCommandArgs& args, DiagOutput& output,
               const std::function<std::string(const std::string& card)>& question) {
    PreflightRequest request;
    request.device = args.device;
    request.roots = args.roots;
    request.allowFixed = args.allowFixed;
    request.unmount = args.unmount;
    const PreflightResult medium = CheckMedium(request, output);
    if (!medium.ok) {
        return std::nullopt;
    }
    // With --yes the question is not even built.
    if (!args.yes && !AskYesNo(question(args.device + " (" + medium.description + ")"))) {
        output.log(Kind::Warning, "Test not started.");
        return std::nullopt;
    }
    // The question was the consent to unmount.
    return ClearAndOpenForWriting(args.device, output);
}

// Returns only after the work has ended, so callers may pass references to their own locals.
// Stopping is a request: work must return by itself once stop is set, since the join waits for it
// without a limit.
PromiseRunEnd RunPromiseWorker(const PromiseCommandArgs& args, DiagOutput& output,
                               const std::string& startLine, engines::PromiseProgress& progress,
                               std::atomic<int>& stop, const std::function<void()>& work,
                               const std::function<std::string()>& line) {
    PromiseRunEnd ran;
    std::atomic<bool> silent{false};
    // Cleared before the handlers are in place, so a stop from an earlier run does not end this
    // one and a new signal is not wiped out.
    g_stopPromise = 0;
    g_promiseStopSignal = 0;
    {
        ScopedSignalHandlers stopSignals(onPromiseStopSignal, {SIGINT, SIGTERM, SIGHUP});
        output.log(Kind::Info, startLine);
        // Watches the count of operations against the silence limit. Its callback sets silent
        // before stop, so the reason is on record by the time the work gives up.
        engines::StallWatch watch([&] { return progress.operations.load(); }, args.cardSilenceLimit,
                                  [&] {
                                      silent = true;
                                      stop.store(1);
                                      output.log(Kind::Error, engines::CardNotAnsweringLine());
                                  },
                                  [&] { return progress.idle.load(); });
        std::atomic<bool> done{false};
        std::thread worker([&] {
            work();
            // Set last, so the polling loop goes on until the work has returned.
            done = true;
        });
        bool stopAnnounced = false;
        while (!done) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            if (g_stopPromise.load() != 0) {
                // Repeated at each poll, which does no harm; stopAnnounced keeps the message to
                // one. After a silent card the error line has already told of the stop.
                stop.store(1);
                if (!stopAnnounced && !silent) {
                    stopAnnounced = true;
                    output.log(Kind::Info, "Stopping.");
                }
            }
            output.progress(line());
        }
        // A thread object must be joined before it is destroyed, even if its function has ended.
        // The join also makes all that the work wrote visible to this thread.
        worker.join();
        output.endProgress();
    }
    // Read after the block, when the handlers' object is gone.
    ran.signal = g_promiseStopSignal.load();
    ran.silent = silent;
    return ran;
}

// Builds the fields common to these commands' JSON, to which the caller adds its own. An empty
// error becomes null, so scripts can test for it directly.
nlohmann::ordered_json PromiseJson(const char* command, engines::PromiseEnd end,
                                   const std::string& error, const std::string& device,
                                   bool silent) {
    return {
        {"command", command},
        {"outcome", engines::PromiseEndName(end)},
        {"error", error.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(error)},
        {"cardSilent", silent},
        {"device", device},
        {"program", std::string("quilvorn-cli ") + QUILVORN_VERSION},
        {"time", results::IsoUtc(std::chrono::system_clock::now())}};
}

int RunPromiseCommand(
    const PromiseCommandArgs& args, const engines::PromiseCheck& check,
    const std::function<std::string(const engines::PromiseProgress&)>& progressLine,
    const std::function<nlohmann::ordered_json(const engines::PromiseOutcome&,
                                               nlohmann::ordered_json)>& toJson,
    const std::function<bool(const engines::PromiseOutcome&, DiagOutput&)>& saveReport) {
    DiagOutput output(args.json);
    for (const std::string& note : check.notes()) {
        output.log(Kind::Warning, note);
    }
    auto device = OpenForPromise(
        args, output, [&](const std::string& card) { return check.consent(card) + " Go on?"; });
    if (!device) {
        return kExitNotStarted;
    }
    // The worker writes to these through references. The outcome is read only after
    // RunPromiseWorker has joined the thread, so it needs no lock.
    std::atomic<int> stop{0};
    engines::PromiseProgress progress;
    engines::PromiseOutcome outcome;
    const PromiseRunEnd ran = RunPromiseWorker(
        args, output, check.startLine() + " Ctrl-C stops the test.", progress, stop,
        [&] {
            outcome = check.run(*device, stop, progress, nullptr,
                                [&](const std::string& line, bool fine) {
                                    output.log(fine ? Kind::Info : Kind::Warning, line);
                                });
        },
        [&] { return progressLine(progress); });
    if (!outcome.error.empty()) {
        output.log(Kind::Error, outcome.error);
    }
    if (outcome.end == engines::PromiseEnd::Stopped) {
        // The same end has two causes: silence of the card is an error, a stop by signal is only
        // information.
        output.log(ran.silent ? Kind::Error : Kind::Info, engines::DescribePromiseStop(ran.silent));
    }
    if (args.json) {
        nlohmann::ordered_json frame =
            PromiseJson(engines::PromiseKindName(outcome.kind), outcome.end, outcome.error,
                        args.device, ran.silent);
        std::cout << JsonLine(WithCard(toJson(outcome, std::move(frame)), args.device, args.roots))
                  << std::endl;
    } else {
        for (const std::string& text : outcome.lines) {
            std::cout << text << '\n';
        }
        std::cout.flush();
    }
    // Without a saveReport function nothing can fail to be saved, so that counts as saved. The
    // report is offered whatever the end was, but a failed save changes the status only of a
    // finished run.
    const bool saved = !saveReport || saveReport(outcome, output);
    switch (outcome.end) {
    case engines::PromiseEnd::Finished:
        // A finished run is clean only if the outcome says so and the report was saved.
        return outcome.clean && saved ? kExitClean : kExitFailed;
    case engines::PromiseEnd::Stopped:
        // Silence takes precedence, even if a signal came as well.
        return ran.silent ? kExitFailed : ExitCodeForSignal(ran.signal);
    case engines::PromiseEnd::Failed:
        break;
    }
    return kExitFailed;
}

} // namespace quilvorn::cli
