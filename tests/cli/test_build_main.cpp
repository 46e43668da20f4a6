// quilvorn-cli as the tests run it: the same program, with the machine's settings taken from
// leading flags that the real program does not have, so tests can point it at a fixture sysfs
// tree and skip the rest between cycles:
//
//   quilvorn-cli-test [--sys-root DIR] [--dev-root DIR] [--cycle-pause-ms N]
//                     [--card-silence-ms N] ARGUMENTS...

#include "cli/commands.h"

#include <string>
#include <string_view>
#include <vector>

int main(int argc, char** argv) {
    quilvorn::cli::MachineSettings machine;
    int next = 1;
    for (; next + 1 < argc; next += 2) {
        const std::string_view flag = argv[next];
        const char* value = argv[next + 1];
        if (flag == "--sys-root") {
            machine.roots.sys = value;
        } else if (flag == "--dev-root") {
            machine.roots.dev = value;
        } else if (flag == "--cycle-pause-ms") {
            machine.cyclePauseMs = static_cast<std::uint32_t>(std::stoul(value));
        } else if (flag == "--card-silence-ms") {
            machine.cardSilenceLimit = std::chrono::milliseconds(std::stoul(value));
        } else {
            break;
        }
    }
    std::vector<char*> arguments = {argv[0]};
    arguments.insert(arguments.end(), argv + next, argv + argc);
    return quilvorn::cli::runProgram(static_cast<int>(arguments.size()), arguments.data(), machine);
}
