#pragma once

// The result in a few plain lines that a buyer pastes into a message to the seller.

#include "engines/report/test_evidence.h"

#include <string>

namespace quilvorn::engines {

// About 15 lines, each ending with a line break: the card as labelled, what the test found, the
// real capacity, the first bad address with what was expected and found there, the program.
std::string PasteBlock(const TestEvidence& evidence);

} // namespace quilvorn::engines
