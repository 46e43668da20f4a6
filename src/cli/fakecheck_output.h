#pragma once

#include "engines/fake/fake_check.h"
#include "results/fake_check_json.h"

#include <nlohmann/json.hpp>
#include <ostream>
#include <string>

namespace quilvorn::cli {

using results::fakeCheckJson;

// The check's result for a reader: the verdict, the evidence, the figures, and after a fake verdict
// the command that formats the card to its real capacity.
void printFakeCheck(std::ostream& out, const engines::FakeCheckReport& report,
                    const std::string& devicePath);

} // namespace quilvorn::cli
