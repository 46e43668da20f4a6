#pragma once

// The card's identity in the command line's results: the helpers the window shares.

#include "results/card_json.h"

#include <nlohmann/json.hpp>
#include <string>

namespace quilvorn::cli {

using results::CardJson;
using results::CardJsonOf;
using results::DriveJson;
using results::WithCard;

// A result as quilvorn-cli prints it: the program and the time it was made beside the card.
nlohmann::json WithProgramAndCard(nlohmann::json result, const std::string& devicePath,
                                  const storage::SystemRoots& roots = {});

} // namespace quilvorn::cli
