/*
 * Registers the info subcommand and carries it out for one named device. The parser fills a shared
 * options object, and the callback hands it to runInfo, which reads the identity through the given
 * roots, prints it as aligned lines or indented JSON, and returns the exit status.
 */
#include "card_json.h"
#include "commands.h"
#include "storage/card_identity_text.h"

#include <iostream>
#include <memory>

namespace quilvorn::cli {

namespace {

struct InfoOptions {
    std::string device;
    bool json = false;
};

void printIdentity(std::ostream& out, const storage::CardIdentity& id) {
    constexpr std::size_t kWidth = 18;
    for (const auto& [label, value, hint] : storage::DescribeCardIdentity(id)) {
        // Values start at column 18: a label of 6 characters and its colon are followed by 11
        // spaces. A label of 17 or more still gets one space.
        out << label << ':'
            << std::string(label.size() + 1 < kWidth ? kWidth - label.size() - 1 : 1, ' ') << value
            << '\n';
    }
}

int runInfo(const InfoOptions& options, const storage::SystemRoots& roots) {
    const auto identity = storage::ReadCardIdentity(options.device, roots);
    if (!identity) {
        std::cerr << "quilvorn-cli: " << options.device << " is no drive the system lists.\n";
        return kExitFailed;
    }
    if (options.json) {
        // The replace handler puts a substitute for bytes that are not valid UTF-8, where dump
        // would otherwise throw.
        std::cout << CardJson(*identity).dump(2, ' ', false,
                                              nlohmann::ordered_json::error_handler_t::replace)
                  << '\n';
    } else {
        printIdentity(std::cout, *identity);
    }
    return kExitClean;
}

} // namespace

void addInfoCommand(CLI::App& app, ExitStatus& status, const MachineSettings& machine) {
    auto options = std::make_shared<InfoOptions>();
    auto* info = app.add_subcommand(
        "info", "Say who a drive and its card are (read from the system; the card is not opened)");
    info->add_option("device", options->device, "The drive, for example /dev/sdb")->required();
    info->add_flag("--json", options->json, "Print the identity as JSON for scripts");
    // The callback takes a copy, so it does not depend on how long machine lives.
    const auto roots = machine.roots;
    info->callback([options, roots, &status] { status.code = runInfo(*options, roots); });
}

} // namespace quilvorn::cli
