// quilvorn-cli diagnose DEVICE / qtest DEVICE: the full test and the quick test of the Diagnose
// page without a window.

#include "commands.h"
#include "diag_output.h"
#include "diag_preflight.h"
#include "engines/diag/diag_job.h"
#include "engines/diag/diag_operation.h"
#include "engines/diag/diag_texts.h"
#include "engines/options/test_patterns.h"
#include "engines/report/test_evidence.h"
#include "evidence_output.h"
#include "progress_rate.h"
#include "quilvorn_version.h"
#include "signal_handlers.h"
#include "speed_charts.h"
#include "terminal_question.h"
#include "whole_number.h"

#include <atomic>
#include <chrono>
#include <iostream>
#include <memory>
#include <optional>
#include <random>
#include <signal.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace quilvorn::cli {

namespace {

using Kind = DiagOutput::Kind;

// The one pattern word that stands for no byte. The option's check, the conversion to a fill byte
// and the stamped switch of the start request compare with this constant, so they agree on its
// spelling.
constexpr const char* kStamped = "stamped";

// Both commands fill a record of this type. qtest registers no option for pattern, cycles,
// readOnly, writeOnly or noVerify, so for it these keep the values given here.
struct DiagnoseArgs {
    std::string device;
    // With neither quick nor full set, the unit of the test is left to the default of
    // engines::TestOptions.
    bool quick = false;
    bool full = false;
    std::string pattern = "random";
    std::uint32_t cycles = 1;
    bool readOnly = false;
    bool writeOnly = false;
    bool noVerify = false;
    bool stopAtError = false;
    std::int32_t errLimit = 0; // 0: not given
    bool yes = false;
    bool allowFixed = false;
    bool unmount = false;
    bool json = false;
    std::string sysRoot = "/sys";
    std::string devRoot = "/dev";
    std::uint32_t cyclePauseMs = engines::kDefaultCyclePauseMs;
    std::chrono::milliseconds cardSilenceLimit = engines::kCardSilenceLimit;
    EvidenceArgs evidence;
};

// The options record the flags make, on top of the options file's defaults.
engines::TestOptions optionsFrom(const DiagnoseArgs& args) {
    engines::TestOptions options;
    // QuickTest is touched only when a unit was named: writing 0 without either flag would turn
    // "not given" into "by sectors" and override the record's default.
    if (args.quick || args.full) {
        options.QuickTest = args.quick ? 1 : 0;
    }
    options.ReadOnly = args.readOnly ? 1 : 0;
    options.WriteOnly = args.writeOnly ? 1 : 0;
    options.Verify = args.noVerify ? 0 : 1;
    // A limit replaces stopping at the first error, so both fields change together. With
    // --err-limit 5, StopAtError becomes 0 and ErrLimit 5, and the run goes on until there are
    // more than 5 errors.
    if (args.errLimit != 0) {
        options.StopAtError = 0;
        options.ErrLimit = args.errLimit;
    }
    return options;
}

// The pattern byte "random" or 0xHH names (0 for "stamped", which writes no byte); nothing for
// anything else.
std::optional<std::uint8_t> patternFill(const std::string& text, std::mt19937& random) {
    // The 0 only fills the optional, so that an empty result keeps meaning "not a pattern". The
    // stamping itself is asked for by a separate field of the start request.
    if (text == kStamped) {
        return std::uint8_t{0};
    }
    if (text == "random") {
        return engines::RandomPatternByte(random);
    }
    return engines::ParsePatternByte(text);
}

// Accepts the same texts as patternFill but draws no random byte, so the option's check needs no
// generator. Keep the two in step: a word accepted only here would pass parsing and then end in
// the "Invalid pattern" error.
bool isPatternText(const std::string& text) {
    return text == "random" || text == kStamped || engines::ParsePatternByte(text).has_value();
}

// The first signal that asked the run to stop, 0 while none did.
std::atomic<int> g_stopSignal{0};
// An atomic that used a lock could deadlock when the signal interrupts the thread that holds it.
static_assert(std::atomic<int>::is_always_lock_free, "set from a signal handler");

// Ctrl-C, SIGTERM and SIGHUP (the terminal closed) ask the run to stop like the page's Stop, so
// that it ends with its closing lines and final event; a second one ends the program at once.
// The run's own stop is set from the program's loop, which looks every 100 ms.
extern "C" void onDiagStopSignal(int signal) {
    int none = 0;
    // The exchange succeeds only while the flag is 0, so the first signal is the one kept. After
    // SIGINT, a SIGTERM finds the flag set, gets its default action back and is raised again,
    // which ends the program. The strong form matters: the weak one may fail for no reason and
    // would treat a first Ctrl-C as a second.
    if (!g_stopSignal.compare_exchange_strong(none, signal)) {
        ::signal(signal, SIG_DFL);
        ::raise(signal);
    }
}

// The device and its description go to standard error, which leaves standard output to the JSON
// events.
bool askErase(const PreflightResult& medium, const std::string& device) {
    std::cerr << device << ": " << medium.description << "\n";
    return AskYesNo(engines::diag_text::kEraseQuestion);
}

// The start's questions on the terminal: the erase question unless --yes; no format offer,
// formatting is not the command line's job.
class TerminalQuestions final : public engines::DiagStartQuestions {
public:
    TerminalQuestions(const DiagnoseArgs& args, const PreflightResult& medium)
        : m_args(args), m_medium(medium) {}

    // The list of mounted file systems is not used: CheckMedium has already refused a mounted
    // medium unless --unmount was given. With --yes the terminal is not asked at all.
    bool confirmErase(const std::vector<storage::MountedFilesystem>&) override {
        return m_args.yes || askErase(m_medium, m_args.device);
    }
    bool offerFormat() override { return false; }

private:
    // Only references are held, so the arguments and the preflight result must outlive this
    // object; in runDiagnose both do.
    const DiagnoseArgs& m_args;
    const PreflightResult& m_medium;
};

// Reads the job, options and start that the operation holds, so the event tells what will be run
// and not just which flags were typed. It needs an operation whose begin returned Ready.
nlohmann::json startedEvent(const DiagnoseArgs& args, const engines::DiagOperation& op) {
    const engines::DiagJob& job = op.job();
    const engines::TestOptions& options = op.options();
    const engines::DiagStart& start = op.start();
    nlohmann::json passes = nlohmann::json::array();
    for (std::uint32_t i = 0; i < job.passCount; ++i) {
        nlohmann::json pass = {
            {"kind", job.passes[i].kind == engines::PASS_WRITE ? "write" : "read"},
            {"fill", job.passes[i].fill}};
        // The key is written only for a stamped pass; a reader of the event has to take its
        // absence as false.
        if (job.passes[i].stamped) {
            pass["stamped"] = true;
        }
        passes.push_back(pass);
    }
    // Sizes are in bytes: 1000 sectors of 512 give a sizeBytes of 512000. readableBytes is null
    // when the start has no addressable size, and verify is false for a read-only run even if
    // Verify is 1.
    return {{"event", "started"},
            {"device", args.device},
            {"sizeBytes", job.totalSectors * job.sectorSize},
            {"readableBytes",
             start.addressableSize() ? nlohmann::json(*start.addressableSize()) : nlohmann::json()},
            {"sectorSize", job.sectorSize},
            {"blockSize", job.blockSize},
            {"totalSectors", job.totalSectors},
            {"totalBlocks", job.totalBlocks},
            {"unit", options.QuickTest == 1 ? "block" : "sector"},
            {"verify", options.Verify == 1 && options.ReadOnly == 0},
            {"stopAtError", options.StopAtError == 1},
            {"errLimit", options.ErrLimit},
            {"passes", passes},
            {"cycles", job.cycles}};
}

// The closing lines of a run, the last of which says how it ended and how many distinct units
// were bad, the final JSON event, and the exit status.
int reportEnd(const engines::DiagOutcome& outcome, const engines::TestOptions& options,
              DiagOutput& output) {
    const std::string found = outcome.found();
    // The counts are common to all ends of a run. The branches below add the event's name and
    // details, and send it after the closing lines are logged.
    nlohmann::json event = {{"errors", outcome.errors}, {"badUnits", outcome.badUnits}};
    if (outcome.unreadableTail) {
        event["unreadableTail"] = true;
    }
    const auto closing = engines::DiagClosingLines(outcome);
    switch (outcome.end) {
    case engines::DiagEnd::Finished:
    case engines::DiagEnd::Aborted: {
        const bool finished = outcome.end == engines::DiagEnd::Finished;
        // A run the watch ended says so in its closing line, with what it found.
        if (outcome.errors != 0 && !outcome.cardSilent) {
            // The count comes first and the closing lines follow. Without errors, the plain "no
            // errors" text is used only if there are no closing lines, so that it cannot
            // contradict what they say.
            output.log(Kind::Error, std::string(finished ? "Test completed with "
                                                         : "Test aborted by user with ") +
                                        found + " found.");
        } else if (closing.empty()) {
            output.log(Kind::Info, finished ? engines::diag_text::kFinishedNoErrorsBox
                                            : engines::diag_text::kAbortedNoErrorsBox);
        }
        for (const auto& line : closing) {
            output.log(line);
        }
        // The exit status follows outcome.clean(), while the error count only chooses the wording
        // above.
        if (finished) {
            event["event"] = "finished";
            output.event(event);
            return outcome.clean() ? kExitClean : kExitFailed;
        }
        // A run ended by the watch also arrives as Aborted. This must be asked before the signal
        // is read, because g_stopSignal may still be 0 and there would be no signal to make an
        // exit status from.
        if (outcome.cardSilent) { // the watch stopped it, not the user
            event["event"] = "stopped";
            event["endedAt"] = "cardSilent";
            output.event(event);
            return kExitFailed;
        }
        event["event"] = "aborted";
        // Loaded once, so that the event and the exit status name the same signal.
        const int signal = g_stopSignal.load();
        event["signal"] = signal;
        output.event(event);
        return ExitCodeForSignal(signal);
    }
    // A removed medium is a failure even with no errors counted, since the test did not get to its
    // end.
    case engines::DiagEnd::MediumRemoved:
        if (outcome.errors != 0) {
            output.log(Kind::Error, "Test ended with " + found + " found.");
        }
        for (const auto& line : closing) {
            output.log(line);
        }
        event["event"] = "removed";
        output.event(event);
        return kExitFailed;
    case engines::DiagEnd::StoppedByErrors:
        break;
    }
    // Only StoppedByErrors gets here, the other ends having returned. StopAtError is asked first
    // because the limit played no part in such a run.
    if (options.StopAtError == 1) {
        output.log(Kind::Error, "Test stopped at the first error with " + found +
                                    " found. To go on past errors, pass --err-limit N: the "
                                    "test then ends when there are more than N.");
        event["endedAt"] = "firstError";
    } else if (options.ErrLimit >= engines::kErrLimitMax) {
        // At the largest limit, advice to pass a larger one would be refused by the option's range
        // check, so this text gives none.
        output.log(Kind::Error, "Test stopped with " + found + " found, more than the limit of " +
                                    std::to_string(options.ErrLimit) +
                                    " errors, the largest --err-limit there is.");
    } else {
        output.log(Kind::Error, "Test stopped with " + found + " found, more than the limit of " +
                                    std::to_string(options.ErrLimit) +
                                    " errors. To go on, pass a larger --err-limit (at most " +
                                    std::to_string(engines::kErrLimitMax) + ").");
        event["endedAt"] = "errorLimit";
    }
    event["event"] = "stopped";
    output.event(event);
    return kExitFailed;
}

// Checks the pattern and the medium, lets the operation ask its question, then runs the test on a
// worker thread while this thread handles signals and progress. Once the worker is joined, it
// reports the end and delivers the evidence. Up to the Ready answer of begin, each failure returns
// kExitNotStarted; after it, the status comes from reportEnd and can only be lowered from clean to
// failed.
int runDiagnose(const DiagnoseArgs& args, bool quickTest) {
    DiagOutput output(args.json);
    const engines::TestOptions options = optionsFrom(args);
    std::mt19937 random(std::random_device{}());
    const auto fill = patternFill(args.pattern, random);
    // For diagnose the option's check has refused such text at parsing, and qtest keeps "random".
    // The test here guards the later dereference of fill.
    if (!fill) {
        output.log(Kind::Error,
                   "Invalid pattern \"" + args.pattern + "\": use random, stamped or 0xHH.");
        return kExitNotStarted;
    }

    PreflightRequest request;
    request.device = args.device;
    request.roots.sys = args.sysRoot;
    request.roots.dev = args.devRoot;
    request.allowFixed = args.allowFixed;
    request.unmount = args.unmount;
    const PreflightResult medium = CheckMedium(request, output);
    if (!medium.ok) {
        return kExitNotStarted;
    }

    engines::DiagStartRequest startRequest;
    startRequest.device = args.device;
    // Two different things are called quick: this one selects the fixed passes of qtest, while
    // --quick sets QuickTest in the options, which is the unit of the test. So qtest can run by
    // sectors and diagnose by blocks.
    startRequest.quick = quickTest;
    startRequest.fill = *fill;
    startRequest.stamped = !quickTest && args.pattern == kStamped;
    startRequest.cycles = args.cycles;
    startRequest.listedEmpty = medium.listedEmpty;
    startRequest.timing.cyclePauseMs = args.cyclePauseMs;
    CliDiagSink sink(output);
    engines::DiagOperation op(startRequest, options, sink);
    TerminalQuestions questions(args, medium);
    // The user's consent is asked for inside begin, through questions. The job is read only after
    // Ready.
    if (op.begin(questions) != engines::DiagStartStatus::Ready) {
        return kExitNotStarted;
    }
    const engines::DiagJob& job = op.job();
    {
        // From "Test started." on, these stop the run instead of ending the program.
        g_stopSignal = 0;
        // The flag is cleared before the handlers are installed; the other way round, a Ctrl-C
        // arriving in between would be wiped out.
        ScopedSignalHandlers interrupts(onDiagStopSignal, {SIGINT, SIGTERM, SIGHUP});
        op.prepareRun();
        // Sent before the worker exists, so that whatever op.run() puts out comes after the
        // started event.
        output.event(WithCard(startedEvent(args, op), args.device, {args.sysRoot, args.devRoot}));
        std::atomic<bool> done{false};
        // A card that stops answering holds the worker in the kernel, where no position moves:
        // say so, and end the run as soon as the kernel lets go.
        engines::StallWatch watch([&op] { return op.progressMark(); }, args.cardSilenceLimit,
                                  [&] {
                                      op.stopForSilence();
                                      output.log(Kind::Error, engines::CardNotAnsweringLine());
                                  });
        // The result of run is dropped because the outcome is read from op after the join. done is
        // set last, so the loop below cannot end while the run is still going.
        std::thread worker([&] {
            (void)op.run();
            done = true;
        });
        bool stopAnnounced = false;
        ProgressRate rate;
        const engines::DiagRunState& state = op.state();
        while (!done) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            // g_stopSignal stays set, so stopAnnounced keeps the request and its line to one time.
            // Once the watch has silenced the run, it is ending already: a first Ctrl-C is then
            // noted but not announced, and a second still quits at once.
            if (!stopAnnounced && g_stopSignal.load() != 0 && !op.silenced()) {
                stopAnnounced = true;
                op.requestStop();
                output.log(Kind::Info,
                           "Stopping after the next good unit (Ctrl-C again quits at once).");
            }
            // Sector and total are each loaded once per round, so the rate and the text describe
            // the same position.
            const std::uint64_t sector = state.curSector.load();
            const int total = state.totalProgress.load();
            // The rate takes bytes and a fraction: sector 2048 of 512 bytes is 1048576, and a
            // total of 37 becomes 0.37. With an integer divisor it would stay 0 until 100.
            rate.update(std::chrono::steady_clock::now(), sector * job.sectorSize, total / 100.0);
            output.progress(engines::FormatActionText(state.action.load(), sector) + "  " +
                            engines::FormatCurrentProgress(state.curProgress.load()) + "  " +
                            engines::FormatTotalProgress(total) + "  " + rate.text());
        }
        // done is already true, but the thread must be joined before its object is destroyed, and
        // the outcome, record and surface are read only after this point.
        worker.join();
        output.endProgress();
    }

    int code = reportEnd(op.outcome(), options, output);
    engines::DiagRunFacts facts = op.facts();
    facts.device = args.device;
    facts.program = "quilvorn-cli " QUILVORN_VERSION;
    facts.roots = {args.sysRoot, args.devRoot};
    // Drawing the report's picture needs an application of Qt's, made only when it is drawn.
    std::optional<ChartRendering> rendering;
    // Left empty, it tells deliverEvidence that the report gets no picture. It is declared after
    // rendering and so destroyed before it, which keeps the drawing application alive as long as
    // the writer.
    engines::ChartPictureWriter picture;
    if (!args.evidence.report.empty()) {
        picture = rendering.emplace().surfaceMap(op.surface());
    }
    // Delivery stands first in the condition so that it happens after an aborted or failed run
    // too. A file that could not be written turns only a clean status into a failed one; the
    // status of a signal or of a bad medium is kept.
    if (!deliverEvidence(args.evidence, engines::DiagEvidence(op.record(), facts), output,
                         picture) &&
        code == kExitClean) {
        code = kExitFailed;
    }
    return code;
}

// The options of both commands. The quick test's passes are fixed (write and verify 0xFF, then
// 0x00): it takes no option that would change them.
void addCommonOptions(CLI::App& command, DiagnoseArgs& args) {
    command
        .add_option("DEVICE", args.device, "Whole-disk device node of the medium, e.g. /dev/sdb")
        ->required();
    auto* quick =
        command.add_flag("--quick", args.quick, "Test by blocks (one track per transfer)");
    auto* full = command.add_flag("--full", args.full, "Test by sectors");
    // Naming both units is refused at parsing, before the device is looked at.
    quick->excludes(full);
    auto* stop = command.add_flag("--stop-at-error", args.stopAtError,
                                  "End the run at the first error (the default)");
    auto* limit = command
                      .add_option("--err-limit", args.errLimit,
                                  "Go on after errors; end the run when they exceed N")
                      ->check(WholeNumber(engines::kErrLimitMin, engines::kErrLimitMax));
    // The two contradict each other, since giving a limit switches off stopping at the first
    // error.
    stop->excludes(limit);
    command.add_flag("--yes,-y", args.yes, "Do not ask before erasing the medium");
    command.add_flag("--allow-fixed", args.allowFixed,
                     "Accept a device that is not a removable drive");
    command.add_flag("--unmount", args.unmount, "Unmount the medium's file systems first");
    command.add_flag("--json", args.json, "One JSON object per event on stdout");
    addEvidenceOptions(command, args.evidence);
}

// The options are bound to the fields by reference and written when the program parses its command
// line, after addDiagnoseCommands has returned. Shared ownership, held by the command's callback,
// keeps the record alive until then.
std::shared_ptr<DiagnoseArgs> argsOn(const MachineSettings& machine) {
    auto args = std::make_shared<DiagnoseArgs>();
    args->sysRoot = machine.roots.sys.string();
    args->devRoot = machine.roots.dev.string();
    args->cyclePauseMs = machine.cyclePauseMs;
    args->cardSilenceLimit = machine.cardSilenceLimit;
    return args;
}

} // namespace

// The callbacks keep a reference to status, so it must live until parsing is done; that is how the
// exit status of a run gets back to the caller.
void addDiagnoseCommands(CLI::App& app, ExitStatus& status, const MachineSettings& machine) {
    auto diagnoseArgs = argsOn(machine);
    CLI::App* diagnose = app.add_subcommand(
        "diagnose", "Destructive write, read and verify test of a removable medium");
    addCommonOptions(*diagnose, *diagnoseArgs);
    diagnose
        ->add_option("--pattern", diagnoseArgs->pattern,
                     "Pattern byte: random or 0xHH; or stamped: every sector its own address, "
                     "which tells a card that is smaller than it says")
        ->check([](const std::string& text) {
            // For CLI11 an empty string means the text is accepted, and anything else is the error
            // shown to the user.
            return isPatternText(text) ? std::string() : "use random, stamped or 0xHH";
        });
    diagnose->add_option("--cycles", diagnoseArgs->cycles, "How many times the test runs")
        ->check(WholeNumber(1, 100));
    // Both together would leave no pass to run.
    auto* readOnly = diagnose->add_flag("--read-only", diagnoseArgs->readOnly,
                                        "No write pass; read passes compare nothing");
    auto* writeOnly = diagnose->add_flag("--write-only", diagnoseArgs->writeOnly, "No read pass");
    readOnly->excludes(writeOnly);
    diagnose->add_flag("--no-verify", diagnoseArgs->noVerify,
                       "Read passes do not compare the data");
    diagnose->callback(
        [diagnoseArgs, &status] { status.code = runDiagnose(*diagnoseArgs, false); });

    // A record of its own, so that the options of one command never write into the other's.
    auto qtestArgs = argsOn(machine);
    CLI::App* qtest = app.add_subcommand(
        "qtest", "Quick test: write and verify 0xFF, then 0x00, over the whole medium");
    addCommonOptions(*qtest, *qtestArgs);
    qtest->callback([qtestArgs, &status] { status.code = runDiagnose(*qtestArgs, true); });
}

} // namespace quilvorn::cli
