/*
 * Builds the HTML report of a card test and saves it, with an optional picture of the card's
 * surface beside it. Small helpers append headings, rows and paragraphs to one growing string and
 * escape the text they are given, so the section functions pass evidence through as plain text.
 * EvidenceReportText fixes the order of the sections, with the result first and the block to paste
 * last. WriteEvidenceReport derives the file names, saves the picture, then builds and saves the
 * text.
 */
#include "engines/report/evidence_report.h"

#include "engines/diag/diag_texts.h"
#include "engines/fake/fake_texts.h"
#include "engines/report/paste_block.h"
#include "storage/host_file.h"

#include <cstdio>

namespace quilvorn::engines {

namespace {

constexpr const char* kStyle =
    "<style type=\"text/css\"> H1 { TEXT-ALIGN: center } H2 { FONT-SIZE: 14pt } H3 { "
    "FONT-SIZE: 11pt } BODY { FONT-FAMILY: Verdana,Arial; FONT-SIZE: 10pt } TD { FONT-FAMILY: "
    "Verdana,Arial; FONT-SIZE: 10pt } </style>";

// Takes plain text: text that is escaped already would be escaped a second time. The same holds
// for row, columns and paragraph.
void heading(std::string& out, const std::string& text) {
    out += "<h2 align=\"center\">" + HtmlEscape(text) + "</h2>";
}

void tableStart(std::string& out) {
    out += "<table align=\"center\" width=\"600\" cellspacing=\"0\" cellpadding=\"3\" "
           "border=\"1\">";
}

constexpr const char* kLabelStart = "<td bgcolor=#C0C0C0><strong>";
constexpr const char* kLabelEnd = "</strong></td>";

// A row of cells, each escaped: a label and its value.
void row(std::string& out, const std::string& label, const std::string& value) {
    // The parentheses make the label a std::string first; without them "<tr>" + kLabelStart would
    // add two plain pointers, which does not compile.
    out += "<tr>" + (kLabelStart + HtmlEscape(label) + kLabelEnd) + "<td>" + HtmlEscape(value) +
           "</td></tr>";
}

// A row of a table with columns: the head row in labels, the others plain.
void columns(std::string& out, std::initializer_list<std::string> cells, bool head = false) {
    out += "<tr>";
    for (const std::string& cell : cells) {
        out +=
            head ? kLabelStart + HtmlEscape(cell) + kLabelEnd : "<td>" + HtmlEscape(cell) + "</td>";
    }
    out += "</tr>";
}

void paragraph(std::string& out, const std::string& text) {
    out += "<p align=\"center\">" + HtmlEscape(text) + "</p>";
}

std::string seconds(double value) {
    char text[32];
    // snprintf never writes past the buffer and cuts a longer number short. 12.34 gives "12.3 s".
    std::snprintf(text, sizeof text, "%.1f s", value);
    return text;
}

void appendCard(std::string& out, const TestEvidence& e) {
    heading(out, "Card");
    tableStart(out);
    row(out, "Device", e.device);
    if (!e.cardSummary.empty()) {
        row(out, "Card", e.cardSummary);
    }
    row(out, "Advertised size", FormatBytes(e.advertisedBytes));
    for (const auto& line : e.identity) {
        // A hint loses its own label, so that it does not read as a plain identity value.
        row(out, line.hint ? "Hint" : line.label, line.value);
    }
    out += "</table>";
}

void appendTest(std::string& out, const TestEvidence& e) {
    heading(out, "Test");
    tableStart(out);
    row(out, "Test", e.testName);
    for (const std::string& option : e.options) {
        // Only the first ": " splits an option: "Mode: a: b" becomes the label "Mode" and the
        // value "a: b". Without one the whole text is the value.
        const auto colon = option.find(": ");
        if (colon == std::string::npos) {
            row(out, "Option", option);
        } else {
            row(out, option.substr(0, colon), option.substr(colon + 2));
        }
    }
    row(out, "Date", e.date);
    row(out, "Duration", seconds(e.seconds));
    row(out, "Program", e.program);
    out += "</table>";
}

void appendResult(std::string& out, const TestEvidence& e) {
    heading(out, "Result");
    tableStart(out);
    row(out, "Verdict", e.verdict);
    // The note is shown either way; a known size only goes in front of it.
    row(out, "Real capacity",
        e.realBytes ? FormatBytes(*e.realBytes) + ", " + e.realCapacityNote : e.realCapacityNote);
    // Sectors are summed over the merged spans, whose end is exclusive, while the number of ranges
    // beside them is that of the list as recorded, so it matches the rows of the "Bad ranges"
    // table.
    std::uint64_t sectors = 0;
    for (const auto& [first, end] : MergedSectors(e.badRanges)) {
        sectors += end - first;
    }
    row(out, "Bad sectors",
        std::to_string(sectors) + " in " + std::to_string(e.badRanges.size()) + " ranges");
    out += "</table>";
}

void appendBadRanges(std::string& out, const TestEvidence& e) {
    heading(out, "Bad ranges");
    // This stands before the test for an empty list, so that "None." after a sampled check is read
    // with its limits.
    if (e.badRangesSampled) {
        paragraph(out, "The capacity check reads sample places only: these are the ranges it "
                       "saw fail, not every bad sector of the card.");
    }
    if (e.badRanges.empty()) {
        paragraph(out, "None.");
        return;
    }
    tableStart(out);
    columns(out, {"Sectors", "Bytes", "Pass", "Found"}, true);
    for (const BadRange& range : e.badRanges) {
        const std::uint64_t first = range.firstSector * e.sectorSize;
        // Both byte addresses are inclusive: two sectors of 512 bytes from sector 8 on give
        // 4096-5119.
        columns(out, {SectorSpan(range),
                      std::to_string(first) + "-" +
                          std::to_string(first + range.sectors * e.sectorSize - 1),
                      range.pass, range.found});
    }
    out += "</table>";
}

void appendAliasing(std::string& out, const TestEvidence& e) {
    // No heading for an empty list, unlike the bad ranges, where "None." is itself a result.
    if (e.aliasing.empty()) {
        return;
    }
    heading(out, "Shared storage");
    out += "<ul>";
    for (const AliasFinding& alias : e.aliasing) {
        out += "<li>" + HtmlEscape(DescribeAlias(alias)) + "</li>";
    }
    out += "</ul>";
}

void appendSpeeds(std::string& out, const TestEvidence& e) {
    if (e.speeds.empty()) {
        return;
    }
    heading(out, "Speed measured on the way");
    tableStart(out);
    columns(out, {"Pass", "Bytes", "Time", "Rate"}, true);
    for (const PassSpeed& speed : e.speeds) {
        // A pass that was cut short is listed with the bytes and time it did reach; the averages
        // in PasteBlock leave such passes out.
        columns(out,
                {speed.pass + (speed.complete ? "" : " (cut short)"), std::to_string(speed.bytes),
                 seconds(speed.seconds), FormatRate(speed.mbPerSecond())});
    }
    out += "</table>";
}

void appendDetails(std::string& out, const TestEvidence& e) {
    if (e.details.empty()) {
        return;
    }
    heading(out, "Details");
    out += "<ul>";
    for (const std::string& line : e.details) {
        out += "<li>" + HtmlEscape(line) + "</li>";
    }
    out += "</ul>";
}

} // namespace

std::string EvidenceReportText(const TestEvidence& evidence, const std::string& surfaceStem) {
    // Escaped here because title is appended directly, in the head and in the h1. The paragraph
    // below gets the raw fields, since paragraph() escapes them.
    const std::string title = "Quilvorn Card Test Report-" + HtmlEscape(evidence.testName);
    std::string out = "<html><head><meta charset=\"utf-8\"><title>" + title + "</title>";
    out += kStyle;
    out += "</head><body><h1 align=\"center\">" + title + "</h1>";
    paragraph(out, evidence.device + (evidence.cardSummary.empty() ? "" : ": ") +
                       evidence.cardSummary + ", " + evidence.date + ", " + evidence.program);
    out += "<p align=\"center\"><strong>" + HtmlEscape(evidence.verdict) + "</strong></p>";
    appendResult(out, evidence);
    // The picture is named by stem alone, without a folder, so the report finds it as long as both
    // files stay in the same folder.
    if (!surfaceStem.empty()) {
        out += "<p align=\"center\"><img src=\"" + HtmlEscape(surfaceStem) +
               "surface.png\" alt=\"Surface of the card\"></p>";
    }
    appendBadRanges(out, evidence);
    appendAliasing(out, evidence);
    appendSpeeds(out, evidence);
    appendCard(out, evidence);
    appendTest(out, evidence);
    appendDetails(out, evidence);
    heading(out, "To paste");
    // PasteBlock returns plain lines; pre keeps their line breaks, and the escaping keeps any
    // mark-up in them as text.
    out += "<pre>" + HtmlEscape(PasteBlock(evidence)) + "</pre>";
    out += "</body></html>";
    return out;
}

std::string EvidenceSavedLine(const std::string& path) {
    // This line and the ones below are plain text, so the path is not escaped.
    return "Report saved to " + path + ".";
}

std::string BadBlocksSavedLine(std::uint32_t blockSize, const std::string& path) {
    return "Bad blocks of " + std::to_string(blockSize) + " bytes saved to " + path + ".";
}

std::string EvidenceWithoutPictureLine(const std::string& path) {
    return "The report " + path + " was saved without the picture of the card's surface.";
}

std::string DefaultEvidenceReportName() {
    return "QuilvornTestResult.html";
}

EvidenceReportOutcome WriteEvidenceReport(const std::string& reportPath,
                                          const TestEvidence& evidence,
                                          const ChartPictureWriter& surface) {
    EvidenceReportOutcome outcome;
    const auto files = SpeedReportFilesFor(reportPath);
    if (!files) {
        // A path without ".htm" in its file name ends here: nothing is written, and the outcome
        // keeps its defaults, NotWritten and an empty message.
        return outcome;
    }
    if (surface) {
        // For "out/card.html" base is "out/card", so the picture goes to "out/cardsurface.png",
        // while the report refers to "cardsurface.png". A failed picture does not stop the report;
        // it only leaves this flag false.
        outcome.surfacePictureWritten =
            storage::SaveHostFile(files->base + "surface.png", surface).has_value();
    }
    // A picture asked for but not written is still referred to, as the speed report does.
    const std::string text = EvidenceReportText(evidence, surface ? files->stem : std::string());
    // The outcome is handed over with the picture's flag already set, so set such flags before
    // this call.
    return SaveReportInto(std::move(outcome), reportPath, text);
}

} // namespace quilvorn::engines
