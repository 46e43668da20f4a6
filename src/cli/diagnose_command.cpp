// quilvorn-cli diagnose DEVICE / qtest DEVICE: the full test and the quick test of the Diagnose
// page without a window.

#include "commands.h"
#include "diag_output.h"
#include "diag_preflight.h"
#include "engines/diag/diag_job.h"
#include "engines/diag/diag_texts.h"
#include "signal_handlers.h"
#include "storage/geometry.h"
#include "storage/raw_device.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <iostream>
#include <memory>
#include <random>
#include <signal.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace quilvorn::cli {

namespace {

using engines::diag_text::kEmptyDrive;
using Kind = DiagOutput::Kind;

struct DiagnoseArgs {
    std::string device;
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
};

// The options record the flags make, on top of the options file's defaults.
engines::TestOptions optionsFrom(const DiagnoseArgs& args) {
    engines::TestOptions options;
    if (args.quick || args.full) {
        options.QuickTest = args.quick ? 1 : 0;
    }
    options.ReadOnly = args.readOnly ? 1 : 0;
    options.WriteOnly = args.writeOnly ? 1 : 0;
    options.Verify = args.noVerify ? 0 : 1;
    if (args.errLimit != 0) {
        options.StopAtError = 0;
        options.ErrLimit = args.errLimit;
    }
    return options;
}

// "random" or 0xHH; nothing for anything else.
std::optional<int> parsePattern(const std::string& text) {
    if (text == "random") {
        return -1;
    }
    if (text.size() < 3 || text.size() > 4 || text[0] != '0' ||
        (text[1] != 'x' && text[1] != 'X')) {
        return std::nullopt;
    }
    int value = 0;
    for (std::size_t i = 2; i < text.size(); ++i) {
        const char c = text[i];
        int digit;
        if (c >= '0' && c <= '9') {
            digit = c - '0';
        } else if (c >= 'a' && c <= 'f') {
            digit = c - 'a' + 10;
        } else if (c >= 'A' && c <= 'F') {
            digit = c - 'A' + 10;
        } else {
            return std::nullopt;
        }
        value = value * 16 + digit;
    }
    return value;
}

// Ctrl-C asks the run to stop like the page's Stop; a second one ends the program at once.
extern "C" void onInterrupt(int) {
    if (engines::g_bStopTest.exchange(1) == 1) {
        ::signal(SIGINT, SIG_DFL);
        ::raise(SIGINT);
    }
}

// Runs the size probe on a thread of its own and waits for it as the page does: at most
// 50 times 120 ms. The result record is shared, so a probe that outlives the wait stays valid.
std::optional<std::uint64_t> probeAddressableSize(const std::string& device) {
    struct ProbeState {
        std::mutex mutex;
        std::condition_variable done;
        bool finished = false;
        std::uint64_t sizeBytes = 0;
    };
    auto state = std::make_shared<ProbeState>();
    std::thread([state, device] {
        const std::uint64_t size = storage::ProbeAddressableSize(device);
        std::lock_guard lock(state->mutex);
        state->sizeBytes = size;
        state->finished = true;
        state->done.notify_all();
    }).detach();
    std::unique_lock lock(state->mutex);
    for (int wait = 1; wait <= 50 && !state->finished; ++wait) {
        state->done.wait_for(lock, std::chrono::milliseconds(120), [&] { return state->finished; });
    }
    if (!state->finished) {
        return std::nullopt;
    }
    return state->sizeBytes;
}

bool confirmErase(const PreflightResult& medium, const std::string& device) {
    std::cerr << device << ": " << medium.description << "\n"
              << engines::diag_text::kEraseQuestion << " [y/N] " << std::flush;
    std::string answer;
    const bool answered = static_cast<bool>(std::getline(std::cin, answer));
    if (::isatty(STDIN_FILENO) != 1 || !answered) {
        std::cerr << "\n"; // the answer did not end the line on the terminal
    }
    if (!answered) {
        return false;
    }
    return answer == "y" || answer == "Y" || answer == "yes" || answer == "YES" || answer == "Yes";
}

nlohmann::json startedEvent(const DiagnoseArgs& args, const engines::DiagJob& job,
                            const engines::TestOptions& options, std::uint64_t sizeBytes) {
    nlohmann::json passes = nlohmann::json::array();
    for (std::uint32_t i = 0; i < job.passCount; ++i) {
        passes.push_back({{"kind", job.passes[i].kind == engines::PASS_WRITE ? "write" : "read"},
                          {"fill", job.passes[i].fill}});
    }
    return {{"event", "started"},
            {"device", args.device},
            {"sizeBytes", sizeBytes},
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

int runDiagnose(const DiagnoseArgs& args, bool quickTest) {
    DiagOutput output(args.json);
    const engines::TestOptions options = optionsFrom(args);
    const auto patternChoice = parsePattern(args.pattern);
    if (!patternChoice) {
        output.log(Kind::Error, "Invalid pattern \"" + args.pattern + "\": use random or 0xHH.");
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

    engines::DiagJob job;
    engines::SetJobGeometry(job, medium.geometry);
    if (job.totalSectors == 0) {
        output.log(Kind::Error, engines::diag_text::kNoCardBox);
        output.log(Kind::Warning, kEmptyDrive);
        return kExitNotStarted;
    }

    if (!args.yes && !confirmErase(medium, args.device)) {
        if (!quickTest) {
            output.log(Kind::Warning, engines::diag_text::kTestingAborted);
        }
        return kExitNotStarted;
    }
    if (!UnmountMedium(request, medium, output)) {
        return kExitNotStarted;
    }

    output.log(Kind::Info, engines::diag_text::kProbing);
    std::uint64_t sizeBytes = job.totalSectors * job.sectorSize;
    const auto probed = probeAddressableSize(args.device);
    if (probed && engines::ApplyAddressableSize(job, *probed)) {
        sizeBytes = *probed;
        output.log(Kind::Info, engines::FormatAddressableSize(sizeBytes));
    } else {
        output.log(Kind::Error, engines::diag_text::kProbeFailed);
    }

    // Exclusive: nothing can mount the medium while it is being overwritten.
    auto device = storage::RawDevice::open(args.device, storage::AccessMode::ReadWrite, true);
    if (!device) {
        output.log(Kind::Error, engines::diag_text::kNoDeviceHandle);
        output.log(Kind::Error, args.device + ": " + device.error().message());
        return kExitNotStarted;
    }

    if (quickTest) {
        engines::SetQuickTestPasses(job);
    } else {
        std::mt19937 random(std::random_device{}());
        const std::uint8_t fill = *patternChoice < 0 ? static_cast<std::uint8_t>(random() & 0xFFu)
                                                     : static_cast<std::uint8_t>(*patternChoice);
        engines::SetFullTestPasses(job, options, fill, args.cycles);
    }
    job.hDevice = &*device;
    job.pOptions = &options;
    job.cyclePauseMs = args.cyclePauseMs;
    engines::g_bStopTest = 0;

    CliDiagSink sink(output);
    engines::DiagEnd end;
    {
        // From "Test started." on, Ctrl-C stops the run instead of ending the program.
        ScopedSignalHandlers interrupts(onInterrupt, {SIGINT});
        output.log(Kind::Info, engines::diag_text::kTestStarted);
        output.event(startedEvent(args, job, options, sizeBytes));
        std::atomic<bool> done{false};
        std::thread worker([&] {
            end = engines::DiagThreadProc(job, sink);
            done = true;
        });
        bool stopAnnounced = false;
        while (!done) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            if (!stopAnnounced && engines::g_bStopTest.load() == 1) {
                stopAnnounced = true;
                output.log(Kind::Info,
                           "Stopping after the next good unit (Ctrl-C again quits at once).");
            }
            output.progress(
                engines::FormatActionText(engines::g_nAction.load(), engines::g_nCurSector.load()) +
                "  " + engines::FormatCurrentProgress(engines::g_nCurProgress.load()) + "  " +
                engines::FormatTotalProgress(engines::g_nTotalProgress.load()));
        }
        worker.join();
        output.endProgress();
    }

    const std::uint64_t errors = sink.errorCount();
    switch (end) {
    case engines::DiagEnd::Finished:
        output.log(Kind::Info, engines::diag_text::kTestFinished);
        if (errors == 0) {
            output.log(Kind::Info, engines::diag_text::kFinishedNoErrorsBox);
        }
        output.event({{"event", "finished"}, {"errors", errors}});
        return errors == 0 ? kExitClean : kExitFailed;
    case engines::DiagEnd::Aborted:
        output.log(Kind::Info, engines::diag_text::kTestAborted);
        if (errors == 0) {
            output.log(Kind::Info, engines::diag_text::kAbortedNoErrorsBox);
        }
        output.event({{"event", "aborted"}, {"errors", errors}});
        return kExitInterrupted;
    case engines::DiagEnd::StoppedByErrors:
        break;
    }
    output.event({{"event", "stopped"}, {"errors", errors}});
    return kExitFailed;
}

void addCommonOptions(CLI::App& command, DiagnoseArgs& args) {
    command
        .add_option("DEVICE", args.device, "Whole-disk device node of the medium, e.g. /dev/sdb")
        ->required();
    auto* quick =
        command.add_flag("--quick", args.quick, "Test by blocks (one track per transfer)");
    auto* full = command.add_flag("--full", args.full, "Test by sectors");
    quick->excludes(full);
    command.add_flag("--read-only", args.readOnly, "No write pass; read passes compare nothing");
    command.add_flag("--no-verify", args.noVerify, "Read passes do not compare the data");
    auto* stop = command.add_flag("--stop-at-error", args.stopAtError,
                                  "End the run at the first error (the default)");
    auto* limit = command
                      .add_option("--err-limit", args.errLimit,
                                  "Go on after errors; end the run when they exceed N")
                      ->check(CLI::Range(1, 100));
    stop->excludes(limit);
    command.add_flag("--yes,-y", args.yes, "Do not ask before erasing the medium");
    command.add_flag("--allow-fixed", args.allowFixed,
                     "Accept a device that is not a removable drive");
    command.add_flag("--unmount", args.unmount, "Unmount the medium's file systems first");
    command.add_flag("--json", args.json, "One JSON object per event on stdout");
}

std::shared_ptr<DiagnoseArgs> argsOn(const MachineSettings& machine) {
    auto args = std::make_shared<DiagnoseArgs>();
    args->sysRoot = machine.roots.sys.string();
    args->devRoot = machine.roots.dev.string();
    args->cyclePauseMs = machine.cyclePauseMs;
    return args;
}

} // namespace

void addDiagnoseCommands(CLI::App& app, ExitStatus& status, const MachineSettings& machine) {
    auto diagnoseArgs = argsOn(machine);
    CLI::App* diagnose = app.add_subcommand(
        "diagnose", "Destructive write, read and verify test of a removable medium");
    addCommonOptions(*diagnose, *diagnoseArgs);
    diagnose->add_option("--pattern", diagnoseArgs->pattern, "Pattern byte: random or 0xHH")
        ->check([](const std::string& text) {
            return parsePattern(text) ? std::string() : "use random or 0xHH";
        });
    diagnose->add_option("--cycles", diagnoseArgs->cycles, "How many times the test runs")
        ->check(CLI::Range(1, 100));
    diagnose->add_flag("--write-only", diagnoseArgs->writeOnly, "No read pass");
    diagnose->callback(
        [diagnoseArgs, &status] { status.code = runDiagnose(*diagnoseArgs, false); });

    auto qtestArgs = argsOn(machine);
    CLI::App* qtest = app.add_subcommand(
        "qtest", "Quick test: write and verify 0xFF, then 0x00, over the whole medium");
    addCommonOptions(*qtest, *qtestArgs);
    qtest->callback([qtestArgs, &status] { status.code = runDiagnose(*qtestArgs, true); });
}

} // namespace quilvorn::cli
