#include "commands.h"
#include "quilvorn_version.h"
#include "storage/udisks/udisks_access.h"
#include "terminal_agent.h"

#include <iostream>

namespace quilvorn::cli {

int runProgram(int argc, char** argv, const MachineSettings& machine) {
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

} // namespace quilvorn::cli
