#pragma once

#include "card_json.h"
#include "engines/diag/diag_job.h"
#include "engines/stall_watch.h"
#include "storage/drive_list.h"

#include <CLI/CLI.hpp>
#include <cstdint>

namespace quilvorn::cli {

// What the commands take from the machine rather than from their arguments: where sysfs and
// the device nodes are, how long a diagnosis rests after each cycle, and how long a card may be
// silent before the user is told. The program runs with
// the defaults; the test build of the entry point sets them from its own flags.
struct MachineSettings {
    storage::SystemRoots roots;
    std::uint32_t cyclePauseMs = engines::kDefaultCyclePauseMs;
    std::chrono::milliseconds cardSilenceLimit = engines::kCardSilenceLimit;
};

// The whole command-line program: parses the arguments, runs the subcommand and returns the
// exit status.
int runProgram(int argc, char** argv, const MachineSettings& machine);

// Each subcommand registers its options and sets the exit status through the callback it
// installs; main() returns that status.
struct ExitStatus {
    int code = 0;
};

// Exit statuses shared by the commands that run an engine.
inline constexpr int kExitClean = 0;         // the run finished without errors
inline constexpr int kExitFailed = 1;        // errors found, or the engine ended on an error
inline constexpr int kExitNotStarted = 2;    // bad usage, or the run could not start
inline constexpr int kExitInterrupted = 130; // stopped with Ctrl-C

// The exit status of a run stopped by signal: 128 + the signal, as a shell reports a program
// the signal ended; kExitInterrupted when no signal is known.
constexpr int ExitCodeForSignal(int signal) {
    return signal > 0 ? 128 + signal : kExitInterrupted;
}

void addListCommand(CLI::App& app, ExitStatus& status, const MachineSettings& machine);
void addInfoCommand(CLI::App& app, ExitStatus& status, const MachineSettings& machine);
void addDiagnoseCommands(CLI::App& app, ExitStatus& status,
                         const MachineSettings& machine); // diagnose, qtest
void addSpeedCommand(CLI::App& app, ExitStatus& status, const MachineSettings& machine);
void addFakeCheckCommand(CLI::App& app, ExitStatus& status, const MachineSettings& machine);
void addClassCommand(CLI::App& app, ExitStatus& status, const MachineSettings& machine);
void addIopsCommand(CLI::App& app, ExitStatus& status, const MachineSettings& machine);
void addSustainCommand(CLI::App& app, ExitStatus& status, const MachineSettings& machine);
void addBenchCommand(CLI::App& app, ExitStatus& status, const MachineSettings& machine);
void addHistoryCommand(CLI::App& app, ExitStatus& status);

} // namespace quilvorn::cli
