#include "terminal_question.h"

#include <iostream>
#include <unistd.h>

namespace quilvorn::cli {

bool AskYesNo(const std::string& question) {
    std::cerr << question << " [y/N] " << std::flush;
    std::string answer;
    const bool answered = static_cast<bool>(std::getline(std::cin, answer));
    if (::isatty(STDIN_FILENO) != 1 || !answered) {
        std::cerr << "\n"; // the answer did not end the line on the terminal
    }
    if (!answered) {
        return false;
    }
    return answer == "y" || answer == "Y" || answer == "yes" || answer == "YES" || answer == "Yes";
}

} // namespace quilvorn::cli
