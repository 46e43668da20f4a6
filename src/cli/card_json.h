#pragma once

// The card's identity in the command line's results: the helpers the window shares.

#include "results/card_json.h"

namespace quilvorn::cli {

using results::CardJson;
using results::CardJsonOf;
using results::DriveJson;
using results::WithCard;

} // namespace quilvorn::cli
