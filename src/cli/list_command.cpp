/*
 * Lists the drives once or hands over to the watch, and registers the list and info subcommands.
 * runList first checks the system root, then picks the mode: watching comes before JSON, and JSON
 * before the table. The table measures all rows before it prints the first, while the JSON form
 * also looks up the card of each drive.
 */
#include "card_json.h"
#include "commands.h"
#include "list_watch.h"
#include "storage/drive_list.h"

#include <algorithm>
#include <filesystem>
#include <iomanip>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>

namespace quilvorn::cli {

namespace {

// The two roots have no flags; addListCommand replaces these defaults with those of the machine
// settings.
struct ListOptions {
    bool json = false;
    bool physical = false;
    bool watch = false;
    std::string sysRoot = "/sys";
    std::string devRoot = "/dev";
};

void printTable(const std::vector<storage::DriveEntry>& entries, bool physical) {
    // No drives means no heading either; the count line of runList still says 0.
    if (entries.empty()) {
        return;
    }
    // In physical mode the entry text is the device path already.
    std::size_t textWidth = std::string("DRIVE").size();
    // Each width starts at its heading and grows with the entries: DEVICE takes 6 characters, and
    // /dev/sdb widens the column to 8.
    std::size_t deviceWidth = std::string("DEVICE").size();
    std::size_t bytesWidth = std::string("BYTES").size();
    for (const auto& e : entries) {
        textWidth = std::max(textWidth, e.text.size());
        deviceWidth = std::max(deviceWidth, e.devicePath.size());
        bytesWidth = std::max(bytesWidth, std::to_string(e.sizeBytes).size());
    }
    // setw holds for the next item only, but left and right stay in force, so each row sets left
    // again after the right-aligned bytes of the row before.
    auto row = [&](const std::string& text, const std::string& device, const std::string& bytes) {
        std::cout << std::left << std::setw(static_cast<int>(textWidth)) << text << "  ";
        if (!physical) {
            std::cout << std::setw(static_cast<int>(deviceWidth)) << device << "  ";
        }
        std::cout << std::right << std::setw(static_cast<int>(bytesWidth)) << bytes << "\n";
    };
    row("DRIVE", "DEVICE", "BYTES");
    for (const auto& e : entries) {
        row(e.text, e.devicePath, std::to_string(e.sizeBytes));
    }
}

// The drives are collected before anything is printed, so the output is one document with the
// count at its head. An empty list gives a count of 0 and an empty array.
void printJson(const std::vector<storage::DriveEntry>& entries, const storage::SystemRoots& roots) {
    nlohmann::ordered_json drives = nlohmann::ordered_json::array();
    for (const auto& e : entries) {
        drives.push_back(DriveJson(e, CardJsonOf(e.devicePath, roots)));
    }
    const nlohmann::ordered_json out = {{"count", entries.size()}, {"drives", drives}};
    // Device paths from another root need not be UTF-8: replace what JSON cannot carry.
    std::cout << out.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) << "\n";
}

int runList(const ListOptions& options) {
    std::error_code ec;
    // With the error code passed in, a missing or unreadable path gives false instead of an
    // exception. For the root /sys the path tested is /sys/block.
    if (!std::filesystem::is_directory(std::filesystem::path(options.sysRoot) / "block", ec)) {
        std::cerr << "quilvorn-cli: " << options.sysRoot << " has no block directory\n";
        return 1;
    }
    const storage::SystemRoots roots{options.sysRoot, options.devRoot};
    // The watch takes over --json but not --physical, and its exit status is returned as it is.
    if (options.watch) {
        return WatchDrives(roots, options.json);
    }
    const auto entries = storage::FillDriveList(options.physical, roots);
    if (options.json) {
        printJson(entries, roots);
        return 0;
    }
    printTable(entries, options.physical);
    // Printed in text mode only, since another line would spoil the JSON document.
    std::cout << entries.size() << " removable drive(s) found.\n";
    return 0;
}

} // namespace

void addListCommand(CLI::App& app, ExitStatus& status, const MachineSettings& machine) {
    auto options = std::make_shared<ListOptions>();
    options->sysRoot = machine.roots.sys.string();
    options->devRoot = machine.roots.dev.string();
    auto* list = app.add_subcommand("list", "List the removable drives (SD cards, USB sticks)");
    list->add_flag("--json", options->json, "Print the list as JSON for scripts");
    list->add_flag("--physical", options->physical, "Name each drive by its device path");
    list->add_flag("--watch", options->watch,
                   "Report each drive and card that arrives or goes, until stopped");
    list->callback([options, &status] { status.code = runList(*options); });
    // The drive commands come together: info names one drive of the list.
    addInfoCommand(app, status, machine);
}

} // namespace quilvorn::cli
