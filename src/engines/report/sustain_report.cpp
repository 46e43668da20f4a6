/*
 * Builds the sustained-write report as a single line of HTML and saves it together with its chart
 * picture. The report path is split first: the picture is written under the base, while the text
 * names it by the stem alone, so the link holds as long as both stay in one directory.
 */
#include "sustain_report.h"

namespace quilvorn::engines {

namespace {

constexpr const char* kPictureSuffix = "sustain.bmp";

} // namespace

std::string SustainReportText(const SustainReportInput& input, const std::string& stem) {
    std::string out;
    out += "<html><head><title>Quilvorn Sustained Writing Report</title>";
    out += "<style type=\"text/css\"> H1 { TEXT-ALIGN: center } BODY { FONT-FAMILY: "
           "Verdana,Arial; FONT-SIZE: 10pt } </style></head>";
    out += "<body><h1 align=\"center\">Quilvorn Sustained Writing Report</h1>";
    out += ReportPreamble(input.device, input.date, input.program, input.partial);
    out += "<p align=\"center\"><img src=\"" + HtmlEscape(stem + kPictureSuffix) +
           "\" alt=\"Write rate against GiB written\"></p>";
    out += "<ul>";
    for (const std::string& line : input.lines) {
        out += "<li>" + HtmlEscape(line) + "</li>";
    }
    out += "</ul></body></html>\n";
    return out;
}

SustainReportOutcome WriteSustainReport(const std::string& reportPath,
                                        const SustainReportInput& input,
                                        const ChartPictureWriter& chart) {
    SustainReportOutcome outcome;
    const auto files = SpeedReportFilesFor(reportPath);
    if (!files) {
        return outcome;
    }
    outcome.picture = files->base + kPictureSuffix;
    // A failed picture is only recorded in the outcome; the report is still saved and refers to
    // it.
    outcome.pictureWritten = WriteReportPicture(chart, outcome.picture);
    return SaveReportInto(std::move(outcome), reportPath, SustainReportText(input, files->stem));
}

} // namespace quilvorn::engines
