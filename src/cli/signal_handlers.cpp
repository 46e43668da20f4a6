/*
 * Points a set of signals at one handler through sigaction and restores the saved actions on
 * destruction.
 */
#include "signal_handlers.h"

namespace quilvorn::cli {

ScopedSignalHandlers::ScopedSignalHandlers(Handler handler, std::initializer_list<int> signals) {
    // Zeroed flags leave SA_RESTART off, so a signal can end a blocking call with EINTR.
    struct sigaction action {};
    action.sa_handler = handler;
    ::sigemptyset(&action.sa_mask);
    for (const int signal : signals) {
        struct sigaction previous {};
        ::sigaction(signal, &action, &previous);
        m_previous.emplace_back(signal, previous);
    }
}

ScopedSignalHandlers::~ScopedSignalHandlers() {
    for (const auto& [signal, previous] : m_previous) {
        ::sigaction(signal, &previous, nullptr);
    }
}

} // namespace quilvorn::cli
