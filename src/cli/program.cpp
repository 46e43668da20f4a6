#include "commands.h"
#include "quilvorn_version.h"
#include "storage/udisks/udisks_access.h"
#include "terminal_agent.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <unistd.h>

namespace quilvorn::cli {

namespace {

// Output that never reached the caller (a full disk, a device that failed) is lost like a result
// never measured: said on stderr, and the exit status is no longer clean. Checked once, at the
// end, for every command: the streams keep their first error.
int exitWithOutputChecked(int code) {
    errno = 0;
    bool lost = std::fflush(stdout) != 0;
    int error = lost ? errno : 0;
    std::cout.flush();
    lost = lost || !std::cout || std::ferror(stdout) != 0;
    // Some file systems report a failed write only when the file is closed.
    const int copy = ::dup(STDOUT_FILENO);
    if (copy >= 0 && ::close(copy) != 0) {
        lost = true;
        error = error != 0 ? error : errno;
    }
    if (!lost) {
        return code;
    }
    std::cerr << "quilvorn-cli: the output could not be written"
              << (error != 0 ? std::string(": ") + std::strerror(error) : std::string()) << ".\n";
    return code == kExitClean ? kExitFailed : code;
}

int runCommand(int argc, char** argv, const MachineSettings& machine) {
    CLI::App app{"Quilvorn: checks SD cards and USB sticks for faults, fakes and speed."};
    app.name("quilvorn-cli");
    app.require_subcommand(1);
    app.set_version_flag("--version", std::string("quilvorn-cli ") + QUILVORN_VERSION,
                         "Print the version and exit");

    // Devices the user may not open are asked of udisks2; at a terminal, polkit asks there.
    TerminalAgent agent;
    const storage::udisks::InstalledUDisksAccess access([&agent] { agent.start(); });

    ExitStatus status;
    addListCommand(app, status, machine);
    addDiagnoseCommands(app, status, machine);
    addSpeedCommand(app, status, machine);
    addFakeCheckCommand(app, status, machine);
    addClassCommand(app, status, machine);
    addIopsCommand(app, status, machine);
    addSustainCommand(app, status, machine);
    addBenchCommand(app, status, machine);
    addHistoryCommand(app, status);

    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        // Usage errors exit 2, as other command-line tools do, with the usage of the
        // subcommand that was given (help() follows the parsed subcommand) on stderr.
        std::cerr << app.get_name() << ": " << e.what() << "\n\n" << app.help();
        return kExitNotStarted;
    }
    return status.code;
}

} // namespace

int runProgram(int argc, char** argv, const MachineSettings& machine) {
    return exitWithOutputChecked(runCommand(argc, argv, machine));
}

} // namespace quilvorn::cli
