#pragma once

#include <initializer_list>
#include <signal.h>
#include <utility>
#include <vector>

namespace quilvorn::cli {

// Sends the given signals to handler while it lives; the handlers they had before come back
// when it ends, so a signal after the test ends the program as usual.
class ScopedSignalHandlers {
public:
    using Handler = void (*)(int);

    ScopedSignalHandlers(Handler handler, std::initializer_list<int> signals);
    ~ScopedSignalHandlers();
    ScopedSignalHandlers(const ScopedSignalHandlers&) = delete;
    ScopedSignalHandlers& operator=(const ScopedSignalHandlers&) = delete;

private:
    std::vector<std::pair<int, struct sigaction>> m_previous;
};

} // namespace quilvorn::cli
