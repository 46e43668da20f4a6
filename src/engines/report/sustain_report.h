#pragma once

// The HTML report of a sustained write: whose card, the result lines as the check words them,
// and the chart of the rate against GiB written beside it as "<base>sustain.bmp".

#include "engines/report/speed_report.h"

#include <string>
#include <vector>

namespace quilvorn::engines {

struct SustainReportInput {
    std::string device;             // the card, for example "/dev/sdb (Generic SD Reader 29.7 GB)"
    std::string date;               // "2026-12-17 23:20"
    std::string program;            // "Quilvorn 1.0.0"
    bool partial = false;           // the run did not come to its end
    std::vector<std::string> lines; // the result, engines::DescribeSustain's
};

// The report text for a picture named stem + "sustain.bmp".
std::string SustainReportText(const SustainReportInput& input, const std::string& stem);

struct SustainReportOutcome {
    SpeedReportStatus status = SpeedReportStatus::NotWritten;
    std::string message; // names the file when status is Failed
    bool pictureWritten = false;
    std::string picture; // where the picture goes
};

// Writes the chart picture, then the report at reportPath (a path whose name holds ".htm").
SustainReportOutcome WriteSustainReport(const std::string& reportPath,
                                        const SustainReportInput& input,
                                        const ChartPictureWriter& chart);

} // namespace quilvorn::engines
