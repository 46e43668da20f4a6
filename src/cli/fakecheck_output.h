#pragma once

#include "engines/fake/fake_check.h"

#include <nlohmann/json.hpp>
#include <ostream>
#include <string>

namespace quilvorn::cli {

// The check's result as one JSON object: verdict, sizes, evidence and what the check wrote.
// cardSilent: the check was stopped because the card stopped answering.
nlohmann::json fakeCheckJson(const engines::FakeCheckReport& report, const std::string& devicePath,
                             bool cardSilent = false);

// The same for a reader: the verdict, the evidence, the figures, and after a fake verdict the
// command that formats the card to its real capacity.
void printFakeCheck(std::ostream& out, const engines::FakeCheckReport& report,
                    const std::string& devicePath);

} // namespace quilvorn::cli
