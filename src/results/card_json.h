#pragma once

// The card's identity in the results of the window and the command line: one helper, so that
// every JSON result says which card it was.

#include "storage/card_identity.h"

#include <nlohmann/json.hpp>
#include <string>

namespace quilvorn::results {

nlohmann::ordered_json CardJson(const storage::CardIdentity& identity);

// The identity of the card behind devicePath; null when the kernel lists no drive for it (a
// disk image).
nlohmann::ordered_json CardJsonOf(const std::string& devicePath,
                                  const storage::SystemRoots& roots = {});

// A drive of the list as scripts get it: its fields, then its card.
nlohmann::ordered_json DriveJson(const storage::DriveEntry& drive, nlohmann::ordered_json card);

// result with the card's identity added as "card".
template <class Json>
Json WithCard(Json result, const std::string& devicePath, const storage::SystemRoots& roots = {}) {
    result["card"] = CardJsonOf(devicePath, roots);
    return result;
}

} // namespace quilvorn::results
