/*
 * Writes test records as CSV text, a header row first and then one row for each record, with CRLF
 * line ends; no records give the header alone.
 */
#include "engines/report/csv_field.h"
#include "history_record.h"

namespace quilvorn::history {

// The order must match the field list in ToCsv, which is matched by position only. It differs from
// the column order of the database queries.
std::vector<std::string> CsvColumns() {
    return {"id",          "serial",          "identity", "device",  "slot",
            "operation",   "started",         "ended",    "verdict", "figures",
            "bad_sectors", "program_version", "card",     "result"};
}

std::string ToCsv(const std::vector<TestRecord>& records) {
    std::string out;
    const auto line = [&out](const std::vector<std::string>& fields) {
        for (std::size_t i = 0; i < fields.size(); ++i) {
            out += (i == 0 ? "" : ",") + engines::CsvField(fields[i]);
        }
        out += "\r\n";
    };
    line(CsvColumns());
    for (const auto& r : records) {
        line({std::to_string(r.id), r.serial, r.identityKey, r.device, r.slot, r.operation,
              r.startedAt, r.endedAt, r.verdict, r.figures, std::to_string(r.badSectors),
              r.programVersion, r.cardJson, r.resultJson});
    }
    return out;
}

} // namespace quilvorn::history
