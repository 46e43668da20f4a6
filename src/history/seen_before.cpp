/*
 * Puts a card's earlier tests and the other cards with its serial into one sentence, and returns
 * an empty text when there are neither.
 */
#include "seen_before.h"

namespace quilvorn::history {

std::string SeenBeforeText(const std::vector<TestRecord>& earlier,
                           const std::vector<std::string>& otherCards, const std::string& serial) {
    if (earlier.empty() && otherCards.empty()) {
        return {};
    }
    // The last entry of earlier is named as the last test, so the list must run from oldest to
    // newest.
    return "seen before: " + std::to_string(earlier.size()) + " earlier tests" +
           (earlier.empty()
                ? std::string()
                : ", the last " + earlier.back().verdict + " on " + earlier.back().startedAt) +
           (otherCards.empty() ? std::string()
                               : "; " + std::to_string(otherCards.size()) +
                                     " other cards carried the serial " + serial) +
           ".";
}

} // namespace quilvorn::history
