/*
 * Waits for drive events and prints a line for each until a signal arrives. The last card details
 * seen are kept by drive name, because a card that has gone can no longer be read. The signal
 * handler stores only the number, which ends the loop and gives the exit status.
 */
#include "list_watch.h"

#include "card_json.h"
#include "commands.h"
#include "signal_handlers.h"
#include "storage/drive_watch.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <iostream>
#include <map>
#include <poll.h>

namespace quilvorn::cli {

namespace {

// A volatile sig_atomic_t is a type that a signal handler may write by the language rules.
volatile std::sig_atomic_t g_watchSignal = 0;

void onWatchSignal(int signal) {
    g_watchSignal = signal;
}

void report(const storage::DriveEvent& event, const nlohmann::ordered_json& card, bool json) {
    const bool arrived = event.kind == storage::DriveEvent::Kind::Arrived;
    if (!json) {
        // endl flushes each line, so a program reading from a pipe gets the event at once.
        std::cout << (event.media ? (arrived ? "Card in: " : "Card out: ")
                                  : (arrived ? "Arrived: " : "Removed: "))
                  << event.drive.text << std::endl;
        return;
    }
    nlohmann::ordered_json line = {{"event", arrived ? "arrived" : "removed"},
                                   {"media", event.media}};
    const auto fields = DriveJson(event.drive, card);
    for (const auto& [key, value] : fields.items()) {
        line[key] = value;
    }
    std::cout << line.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace)
              << std::endl;
}

} // namespace

int WatchDrives(const storage::SystemRoots& roots, bool json) {
    auto watch = storage::DriveWatch::start(roots);
    if (!watch) {
        std::cerr << "quilvorn-cli: " << watch.error() << "\n";
        return kExitFailed;
    }
    // A removal is told with the card that went, as it was last seen.
    std::map<std::string, nlohmann::ordered_json> cards;
    for (const auto& drive : watch->drives()) {
        cards[drive.name] = CardJsonOf(drive.devicePath, roots);
    }
    // Cleared before the handlers are installed; the other way round, a signal arriving in between
    // would be lost.
    g_watchSignal = 0;
    const ScopedSignalHandlers handlers(onWatchSignal, {SIGINT, SIGTERM, SIGHUP});
    std::cerr << "Watching the drives; Ctrl-C ends.\n";
    pollfd udev{watch->fd(), POLLIN, 0};
    while (g_watchSignal == 0) {
        // A signal that lands between the loop's test and poll does not interrupt the wait, so the
        // timeout of 1000 ms bounds the delay. EINTR is the usual way a signal ends the wait, not
        // an error.
        if (::poll(&udev, 1, 1000) < 0 && errno != EINTR) {
            std::cerr << "quilvorn-cli: waiting for udev: " << std::strerror(errno) << "\n";
            return kExitFailed;
        }
        for (const auto& event : watch->takeEvents()) {
            const auto& name = event.drive.name;
            if (event.kind == storage::DriveEvent::Kind::Arrived) {
                cards[name] = CardJsonOf(event.drive.devicePath, roots);
                report(event, cards[name], json);
            } else {
                // Here the old details are reported first and then read anew, the reverse of an
                // arrival; reading first would overwrite the card that went.
                report(event, cards[name], json);
                cards[name] = CardJsonOf(event.drive.devicePath, roots);
            }
        }
    }
    // SIGINT is 2, so Ctrl-C gives 130.
    return 128 + g_watchSignal;
}

} // namespace quilvorn::cli
