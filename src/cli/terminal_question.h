#pragma once

#include <string>

namespace quilvorn::cli {

// Asks a yes/no question on stderr and reads the answer from stdin: only y or yes (any case)
// is a yes; no answer (end of input) is a no.
bool AskYesNo(const std::string& question);

} // namespace quilvorn::cli
