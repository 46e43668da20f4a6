/*
 * Turns the report of a fake check into text on the given stream: the verdict, the indented
 * evidence, the totals and, for a fake card, how to go on using it. A report without a judgement
 * prints nothing at all, and a verdict other than Fake ends after the totals.
 */
#include "fakecheck_output.h"

#include "engines/fake/fake_texts.h"

#include <cstdio>

namespace quilvorn::cli {

void printFakeCheck(std::ostream& out, const engines::FakeCheckReport& report,
                    const std::string& devicePath) {
    if (!report.judged) {
        return;
    }
    out << engines::DescribeVerdict(report) << '\n';
    for (const auto& item : report.evidence) {
        out << "  " << engines::DescribeEvidence(item) << '\n';
    }
    char seconds[32];
    std::snprintf(seconds, sizeof(seconds), "%.1f", report.seconds);
    out << "Checked " << report.placesChecked << " places in " << seconds << " s; wrote "
        << engines::FormatBytes(report.bytesWritten) << ", read "
        << engines::FormatBytes(report.bytesRead) << ".\n";
    if (report.verdict != engines::FakeVerdict::Fake) {
        return;
    }
    // There may be no command for this real size; the reader then gets a plain sentence instead.
    if (const auto command = engines::CapacityFormatCommand(devicePath, report.realBytes)) {
        out << "To use the card at its real capacity, give it one partition of that size and a "
               "file system (this erases the card):\n  "
            << *command << '\n';
    } else {
        out << "The card keeps too little to hold a partition.\n";
    }
}

} // namespace quilvorn::cli
