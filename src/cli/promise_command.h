#pragma once

// What the class, iops and sustain commands share: their common options, the checks and the
// question before the card is opened, the worker with Ctrl-C and the silence watch, and the
// frame of their JSON result (outcome, program, time; the card is added by WithCard).

#include "commands.h"
#include "diag_output.h"
#include "engines/promise/promise_check.h"
#include "storage/raw_device.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace quilvorn::cli {

struct PromiseCommandArgs {
    std::string device;
    bool yes = false;
    bool allowFixed = false;
    bool unmount = false;
    bool json = false;
    storage::SystemRoots roots;
    std::chrono::milliseconds cardSilenceLimit = engines::kCardSilenceLimit;
};

// DEVICE, --yes, --allow-fixed, --unmount and --json, as the other commands have them.
void AddPromiseOptions(CLI::App* command, PromiseCommandArgs& args);

// The medium checks, the question (unless --yes), the unmount it consents to and the exclusive
// open; nullopt, said in the output, when the run may not start. question gets the card's
// description ("Generic SD Reader 31.9 GB").
std::optional<storage::RawDevice>
OpenForPromise(const PromiseCommandArgs& args, DiagOutput& output,
               const std::function<std::string(const std::string& card)>& question);

struct PromiseRunEnd {
    int signal = 0;      // the signal that stopped the run, 0 for none
    bool silent = false; // the card stopped answering
};

// Says startLine once Ctrl-C (and SIGTERM, SIGHUP) stops the run, then runs work on a worker
// thread; those signals and a silent card set stop. The progress line is line(), drawn ten
// times a second on a terminal.
PromiseRunEnd RunPromiseWorker(const PromiseCommandArgs& args, DiagOutput& output,
                               const std::string& startLine, engines::PromiseProgress& progress,
                               std::atomic<int>& stop, const std::function<void()>& work,
                               const std::function<std::string()>& line);

// {"command", "outcome", "error", "cardSilent", "device", "program", "time"}.
nlohmann::ordered_json PromiseJson(const char* command, engines::PromiseEnd end,
                                   const std::string& error, const std::string& device,
                                   bool silent);

// The check's notes, the medium checks, the question and the open, the run on a worker, then
// the end: the error and stop lines and the result (JSON made by toJson from the outcome and
// the frame, or the outcome's lines on stdout). Returns the exit status (clean: the run
// finished and kept every promise it judged). saveReport, when given, writes the run's report
// last; false (said) makes a clean status a failed one.
int RunPromiseCommand(
    const PromiseCommandArgs& args, const engines::PromiseCheck& check,
    const std::function<std::string(const engines::PromiseProgress&)>& progressLine,
    const std::function<nlohmann::ordered_json(const engines::PromiseOutcome&,
                                               nlohmann::ordered_json)>& toJson,
    const std::function<bool(const engines::PromiseOutcome&, DiagOutput&)>& saveReport = {});

using engines::MegabytesText;

} // namespace quilvorn::cli
