/*
 * Builds the HTML report of a speed test and holds the pieces other reports share: file names,
 * escaping, rate text and saving. WriteSpeedReport splits the report path into the names of its
 * pictures, saves both charts, then builds the text and saves it last. The small append helpers
 * add their arguments as they are, so text from outside has to pass HtmlEscape before it reaches
 * them.
 */
#include "engines/report/speed_report.h"

#include "storage/host_file.h"

#include <charconv>

namespace quilvorn::engines {

namespace {

constexpr const char* kRowStart =
    "<tr align=\"center\"><td bgcolor=#C0C0C0 align=\"left\"><strong>";
constexpr const char* kRowMiddle = "</strong></td><td>";
constexpr const char* kCellBreak = "</td><td>";
constexpr const char* kRowEnd = "</td></tr>";

void appendCells(std::string& out, std::string_view name, std::string_view read,
                 std::string_view write) {
    // Each row is built in full before it is appended.
    std::string row = kRowStart;
    // Nothing is escaped here: pass fixed words, formatted rates or text that is escaped already.
    row += name;
    row += kRowMiddle;
    row += read;
    row += kCellBreak;
    row += write;
    row += kRowEnd;
    out += row;
}

void appendRow(std::string& out, std::string_view name, double read, double write) {
    appendCells(out, name, FormatRate(read), FormatRate(write));
}

// A chart's picture, stem followed by the chart's own ending, with its own alternative text.
void appendPicture(std::string& out, std::string_view stem, std::string_view ending,
                   std::string_view alt) {
    out += "<p align=\"center\"><img src=\"";
    // stem ends up inside a quoted attribute, so it must come escaped, quotes included.
    out += stem;
    out += ending;
    out += "\" alt=\"";
    out += alt;
    out += "\"></p>";
}

// The heading and the head row of a table of read and write rates.
void appendTableStart(std::string& out, std::string_view heading, std::string_view firstColumn) {
    out += "<h3 align=\"center\">";
    out += heading;
    out += "</h3><table align=\"center\" width=\"600\" cellspacing=\"0\" cellpadding=\"3\" "
           "border=\"1\">";
    appendCells(out, firstColumn, "Read Speed", "Write Speed");
}

} // namespace

std::string ReportOrigin(const std::string& device, const std::string& date,
                         const std::string& program) {
    std::string line;
    // Skips empty parts and puts the comma only before a part that follows another: without a
    // device the line is "date, program", with no comma in front.
    const auto add = [&line](std::string_view part) {
        if (!part.empty()) {
            line += line.empty() ? "" : ", ";
            line += HtmlEscape(part);
        }
    };
    // The "Card: " prefix is added only to a device that has a name; otherwise the part would
    // never be empty and add would keep it.
    add(device.empty() ? std::string() : "Card: " + device);
    add(date);
    add(program);
    // With all three parts empty there is no paragraph at all, rather than an empty one.
    return line.empty() ? std::string() : "<p align=\"center\">" + line + "</p>";
}

std::string ReportPreamble(const std::string& device, const std::string& date,
                           const std::string& program, bool partial) {
    std::string out = ReportOrigin(device, date, program);
    out += "<p align=\"center\">";
    out += kRateUnitNote;
    out += "</p>";
    if (partial) {
        out += "<p align=\"center\"><strong>";
        out += kPartialReportNote;
        out += "</strong></p>";
    }
    return out;
}

bool WriteReportPicture(const ChartPictureWriter& chart, const std::string& path) {
    // chart is tested first, so an unset one gives false without SaveHostFile being called. False
    // therefore means either not asked for or not saved.
    return chart && storage::SaveHostFile(path, chart).has_value();
}

std::optional<SpeedReportFiles> SpeedReportFilesFor(const std::string& reportPath) {
    // Only the file's own name counts: a folder called "x.htm.d" holds no cut.
    const auto slash = reportPath.rfind('/');
    const std::size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
    // The first ".htm" in the name is the cut: "a.htm.d/card.html" has its name from position 8
    // and gives base "a.htm.d/card" and stem "card". The match is case-sensitive.
    const auto cut = reportPath.find(".htm", nameStart);
    if (cut == std::string::npos) {
        return std::nullopt;
    }
    SpeedReportFiles files;
    // base keeps the folder and is for writing files; stem is the bare name and is for references
    // inside the HTML.
    files.base = reportPath.substr(0, cut);
    files.stem = files.base.substr(nameStart);
    files.packetPicture = files.base + "datapacket.bmp";
    files.rangePicture = files.base + "range.bmp";
    return files;
}

std::string DefaultReportFileName(const std::string& title) {
    return title + "Result.html";
}

std::string FormatRate(double mbPerSecond) {
    // to_chars ignores the locale: the report always uses a decimal point.
    char digits[64];
    const auto [end, ec] =
        std::to_chars(digits, digits + sizeof digits, mbPerSecond, std::chars_format::fixed, 2);
    // to_chars writes no ending zero, so the text is taken up to end. A value too long for the 64
    // characters sets ec and is shown as 0.00; 12.5 gives "12.50 MB/s".
    std::string text = ec == std::errc{} ? std::string(digits, end) : std::string("0.00");
    return text + " MB/s";
}

std::string HtmlEscape(std::string_view text) {
    // Each character of the input is looked at once, so the ampersands added here are not escaped
    // again. Calling this twice on the same text would escape them, so escape only where text
    // enters the HTML. Both kinds of quotes are covered, which makes the result fit for attributes
    // as well.
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&#39;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

std::string SpeedReportText(const SpeedReportInput& input, const std::string& stem) {
    // Typed text goes in escaped, so that mark-up in a title or a file name stays text.
    const std::string title = HtmlEscape(input.title);
    const std::string picture = HtmlEscape(stem);
    const auto& r = input.packetResults;
    const auto& st = input.statistics;

    std::string out;
    out += "<html><head><title>Quilvorn Speed Test Report-";
    out += title;
    out += "</title>";
    out += "<style type=\"text/css\"> H1 { TEXT-ALIGN: center } H2 { FONT-SIZE: 14pt } H3 { "
           "FONT-SIZE: 11pt } H4 { FONT-FAMILY: Verdana,Arial; FONT-SIZE: 10pt } BODY { "
           "FONT-FAMILY: Verdana,Arial; FONT-SIZE: 10pt } TD { FONT-FAMILY: Verdana,Arial; "
           "FONT-SIZE: 10pt } </style></head>";
    out += "<body><h1 align=\"center\">Quilvorn Speed Test Report-";
    out += title;
    out += "</h1>";
    // These fields go in raw, because ReportOrigin escapes each part itself.
    out += ReportPreamble(input.device, input.date, input.program, input.partial);
    out += "<h2 align=\"center\">Data Packet Transfer Speed Test</h2><br>";
    appendPicture(out, picture, "datapacket.bmp", "Data Packet Transfer Rate Graph");
    out += "</br>";
    appendTableStart(out, "Details", "Data Packet Size");
    for (std::size_t i = 0; i < kPacketSizeCount; ++i) {
        // Results lie in pairs, read before write: packet size 3 has its read rate at 6 and its
        // write rate at 7. packetResults therefore needs two entries for each packet size.
        appendRow(out, kPacketSizes[i].reportName, r[2 * i], r[2 * i + 1]);
    }
    out += "</table>";
    out += "<h2 align=\"center\">Full Range Transfer Speed Test</h2><br>";
    appendPicture(out, picture, "range.bmp", "Full Range Transfer Rate Graph");
    appendTableStart(out, "Summary", "Item");
    appendRow(out, "Max. Speed", st.maxRead, st.maxWrite);
    appendRow(out, "Min. Speed", st.minRead, st.minWrite);
    appendRow(out, "Avg. Speed", st.avgRead, st.avgWrite);
    out += "</table>";
    out += "</body></html>";
    return out;
}

// An empty optional means success; a string is the error message.
std::optional<std::string> SaveReportText(const std::string& path, const std::string& text) {
    const auto saved = storage::SaveHostFile(
        path, [&](int fd) { return storage::WriteAll(fd, text.data(), text.size()).has_value(); });
    if (saved) {
        return std::nullopt;
    }
    // A failure to open is told apart from a later one, so the message says whether the file could
    // be created at all.
    return (saved.error().op == storage::IoOp::Open ? "Cannot create " : "Cannot write ") + path +
           ": " + saved.error().message();
}

SpeedReportOutcome WriteSpeedReport(const std::string& reportPath, const SpeedReportInput& input,
                                    const ChartPictureWriter& packetChart,
                                    const ChartPictureWriter& rangeChart) {
    SpeedReportOutcome outcome;
    const auto files = SpeedReportFilesFor(reportPath);
    if (!files) {
        // Without a ".htm" in the file name neither the pictures nor the report are written.
        return outcome;
    }
    // A picture that fails or was not asked for only leaves its flag false. The report is still
    // written and refers to both pictures.
    outcome.packetPictureWritten = WriteReportPicture(packetChart, files->packetPicture);
    outcome.rangePictureWritten = WriteReportPicture(rangeChart, files->rangePicture);

    const std::string text = SpeedReportText(input, files->stem);
    return SaveReportInto(std::move(outcome), reportPath, text);
}

} // namespace quilvorn::engines
