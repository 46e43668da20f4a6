#pragma once

// One finished test as the history keeps it: the card, where it sat, what ran, how it ended,
// and the whole result as its front end wrote it.

#include <cstdint>
#include <string>
#include <vector>

namespace quilvorn::history {

struct TestRecord {
    std::int64_t id = 0;     // given by the database when recorded
    std::string serial;      // the card's serial (the CID's where the card shows it)
    std::string identityKey; // what else makes the card this card (vendor, model, size, CID)
    std::string cardJson;    // the whole identity, as JSON
    std::string device;      // the device node it was tested at
    std::string slot;        // the slot's place (port path), or empty
    std::string operation;   // "fakecheck", "diagnose", ...
    std::string startedAt;   // UTC, ISO 8601 ("2026-12-18T00:44:38Z")
    std::string endedAt;     // likewise
    std::string verdict;     // "passed", "fake", "bad", "failed", "stopped", ...
    std::string figures;     // the operation's figures, as a JSON object
    std::uint64_t badSectors = 0;
    std::string resultJson; // the whole result
    std::string programVersion;
};

// What to look for; empty fields match anything. Dates compare as the ISO texts they are:
// "2026-12-18" matches from the start of that day (from) or before it (to).
struct HistoryQuery {
    std::string serial;
    std::string verdict;
    std::string from; // startedAt >= from
    std::string to;   // startedAt < to
};

// The columns of a CSV export, in order.
std::vector<std::string> CsvColumns();
// The records as CSV (RFC 4180: a header line, fields quoted where they need it, CRLF).
std::string ToCsv(const std::vector<TestRecord>& records);

} // namespace quilvorn::history
