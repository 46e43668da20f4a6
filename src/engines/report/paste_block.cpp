/*
 * Sums up a test as short "label: value" lines of plain text. Nothing is escaped here; the HTML
 * report escapes the whole block when it takes it in. Lines about bad addresses, shared storage
 * and speed appear only when there is something to say.
 */
#include "engines/report/paste_block.h"

#include "engines/fake/fake_texts.h"
#include "engines/report/speed_report.h"

#include <cstdio>

namespace quilvorn::engines {

namespace {

// The average rate of the complete passes of one direction, if any ran: "write 12.00 MB/s".
std::string rateOf(const TestEvidence& e, bool writes) {
    // Totals are divided once, so longer passes weigh more: 100 MB in 10 s and 100 MB in 5 s give
    // 200 MB in 15 s, about 13.3 MB/s, not the 15 that averaging the two rates would give.
    std::uint64_t bytes = 0;
    double seconds = 0;
    for (const PassSpeed& speed : e.speeds) {
        if (speed.complete && speed.writes == writes) {
            bytes += speed.bytes;
            seconds += speed.seconds;
        }
    }
    // Covers both no complete pass and no measured time; it avoids a division by zero, and the
    // empty text tells PasteBlock to leave this direction out.
    if (seconds <= 0) {
        return {};
    }
    return (writes ? "write " : "read ") +
           FormatRate(PassSpeed{{}, writes, bytes, seconds, true}.mbPerSecond());
}

std::string duration(double seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f s", seconds);
    return text;
}

} // namespace

std::string PasteBlock(const TestEvidence& e) {
    std::string out;
    const auto line = [&out](const std::string& label, const std::string& value) {
        out += label + ": " + value + "\n";
    };
    out += "Card test result\n";
    line("Card", e.device + (e.cardSummary.empty() ? "" : ", " + e.cardSummary));
    line("Labelled size", FormatBytes(e.advertisedBytes));
    line("Test", e.testName + ", " + e.date + ", ran " + duration(e.seconds));
    line("Found", e.verdict);
    std::uint64_t sectors = 0;
    for (const auto& [first, end] : MergedSectors(e.badRanges)) {
        sectors += end - first;
    }
    // For a sampled check the count covers only the places read, so the line says so.
    line("Bad sectors", e.badRanges.empty()
                            ? std::string("none")
                            : std::to_string(sectors) + " in " +
                                  std::to_string(e.badRanges.size()) + " ranges" +
                                  (e.badRangesSampled ? " (at the places checked)" : ""));
    line("Real capacity", e.realBytes ? FormatBytes(*e.realBytes) : e.realCapacityNote);
    if (!e.badRanges.empty()) {
        const BadRange& first = e.badRanges.front();
        line("First bad address", "byte " + std::to_string(first.firstSector * e.sectorSize) +
                                      " (sector " + std::to_string(first.firstSector) + ")");
        line("Found there", first.found);
    }
    if (!e.aliasing.empty()) {
        line("Shared storage",
             DescribeAlias(e.aliasing.front()) +
                 (e.aliasing.size() > 1 ? " (" + std::to_string(e.aliasing.size() - 1) + " more)"
                                        : ""));
    }
    const std::string write = rateOf(e, true);
    const std::string read = rateOf(e, false);
    if (!write.empty() || !read.empty()) {
        // The comma stands only between two rates; a test that only read shows the read rate
        // alone.
        line("Speed", write + (write.empty() || read.empty() ? "" : ", ") + read);
    }
    line("Program", e.program);
    return out;
}

} // namespace quilvorn::engines
