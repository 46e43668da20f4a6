#pragma once

#include "engines/fake/fake_check.h"

#include <nlohmann/json.hpp>
#include <string>

namespace quilvorn::results {

// The capacity check's result as one JSON object: verdict, sizes, evidence and what the check
// wrote. cardSilent: the check was stopped because the card stopped answering.
nlohmann::json fakeCheckJson(const engines::FakeCheckReport& report, const std::string& devicePath,
                             bool cardSilent = false);

} // namespace quilvorn::results
