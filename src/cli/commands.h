#pragma once

#include <CLI/CLI.hpp>

namespace quilvorn::cli {

// Each subcommand registers its options and sets the exit status through the callback it
// installs; main() returns that status.
struct ExitStatus {
    int code = 0;
};

void addListCommand(CLI::App& app, ExitStatus& status);
void addDiagnoseCommands(CLI::App& app, ExitStatus& status); // diagnose, qtest
void addSpeedCommand(CLI::App& app, ExitStatus& status);

} // namespace quilvorn::cli
