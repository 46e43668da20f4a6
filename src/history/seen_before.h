#pragma once

// What the history knew of a card when it was tested again: its earlier tests, and other cards
// that carried its serial (serials in a lot should differ).

#include "history_record.h"

#include <string>
#include <vector>

namespace quilvorn::history {

// "seen before: 2 earlier tests, the last passed on 2026-12-18T00:44:38Z; 1 other cards carried
// the serial 0x1234." Empty when the history knew nothing of the card.
std::string SeenBeforeText(const std::vector<TestRecord>& earlier,
                           const std::vector<std::string>& otherCards, const std::string& serial);

} // namespace quilvorn::history
