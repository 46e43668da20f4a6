#pragma once

#include <CLI/CLI.hpp>

namespace quilvorn::cli {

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

void addListCommand(CLI::App& app, ExitStatus& status);
void addDiagnoseCommands(CLI::App& app, ExitStatus& status); // diagnose, qtest
void addSpeedCommand(CLI::App& app, ExitStatus& status);

} // namespace quilvorn::cli
