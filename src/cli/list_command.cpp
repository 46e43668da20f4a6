#include "commands.h"

namespace quilvorn::cli {

void addListCommand(CLI::App& app, ExitStatus& status) {
    (void)app;
    (void)status;
}

} // namespace quilvorn::cli
