#include "commands.h"

#include <iostream>

int main(int argc, char** argv) {
    CLI::App app{"Quilvorn: checks SD cards and USB sticks for faults, fakes and speed."};
    app.name("quilvorn-cli");
    app.require_subcommand(1);

    quilvorn::cli::ExitStatus status;
    quilvorn::cli::addListCommand(app, status);
    quilvorn::cli::addDiagnoseCommands(app, status);
    quilvorn::cli::addSpeedCommand(app, status);

    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        // Usage errors exit 2, as other command-line tools do, with the usage of the
        // subcommand that was given (help() follows the parsed subcommand) on stderr.
        std::cerr << app.get_name() << ": " << e.what() << "\n\n" << app.help();
        return quilvorn::cli::kExitNotStarted;
    }
    return status.code;
}
