#pragma once

// The HTML speed report: one line of HTML with the packet table, the range summary and two
// pictures beside it, "<base>datapacket.bmp" and "<base>range.bmp".

#include "engines/speed/packet_sizes.h"
#include "engines/speed/range_statistics.h"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace quilvorn::engines {

inline constexpr const char* kDefaultReportTitle = "Default Card";
// The event-log line the caller writes after a report was saved.
inline constexpr const char* kReportSavedLogLine = "Result saved.";

// The report's line for results of a test that did not come to its end (stopped, failed, or
// still running).
inline constexpr const char* kPartialReportNote =
    "This test did not come to its end: the results are partial, of what was measured.";

// Every rate of the speed test, packets and range alike, is in this unit.
inline constexpr const char* kRateUnitNote = "Rates in MB/s: 1 MB = 1,000,000 bytes.";

struct SpeedReportInput {
    std::string title = kDefaultReportTitle;
    PacketResults packetResults{};
    RangeStatistics statistics;
    bool partial = false; // the test did not come to its end
    // Whose results these are, under the heading; each left out when empty.
    std::string device;  // the card's device, for example /dev/sdb
    std::string date;    // when the report was made, "2026-12-17 23:20"
    std::string program; // "Quilvorn 1.0.0"
};

// Where the report's pieces go for a chosen report path.
struct SpeedReportFiles {
    std::string base;          // the path up to the first ".htm" of its file name (case-sensitive)
    std::string stem;          // base after its last '/'
    std::string packetPicture; // base + "datapacket.bmp"
    std::string rangePicture;  // base + "range.bmp"
};

// Nothing when the file's name holds no ".htm": such a path gets no report.
std::optional<SpeedReportFiles> SpeedReportFilesFor(const std::string& reportPath);

// Title + "Result.html", the name the save dialog offers.
std::string DefaultReportFileName(const std::string& title);

// A rate as the report shows it: "%.2f MB/s", always with a decimal point.
std::string FormatRate(double mbPerSecond);

std::string HtmlEscape(std::string_view text);

// The report text for pictures named stem + "datapacket.bmp" and stem + "range.bmp".
std::string SpeedReportText(const SpeedReportInput& input, const std::string& stem);

// Writes one chart as BMP into the new file fd (left open); false (errno set where known) when
// it could not.
using ChartPictureWriter = std::function<bool(int fd)>;

enum class SpeedReportStatus {
    NotWritten, // the path holds no ".htm": nothing written, nothing to show
    Saved,      // log kReportSavedLogLine
    Failed,     // the report file could not be created or written: show message
};

struct SpeedReportOutcome {
    SpeedReportStatus status = SpeedReportStatus::NotWritten;
    std::string message; // names the file when status is Failed
    bool packetPictureWritten = false;
    bool rangePictureWritten = false;
};

// "<p align="center">Card: /dev/sdb, 2026-12-17 23:20, Quilvorn 1.0.0</p>": whose results a
// report holds, each part left out when empty; empty when all are.
std::string ReportOrigin(const std::string& device, const std::string& date,
                         const std::string& program);

// What every rate report says under its heading: ReportOrigin's line, the unit of its rates and,
// for a run that did not come to its end, kPartialReportNote.
std::string ReportPreamble(const std::string& device, const std::string& date,
                           const std::string& program, bool partial);

// Writes one picture of a report at path (beside it, then renamed); false when it could not.
bool WriteReportPicture(const ChartPictureWriter& chart, const std::string& path);

// Saves a report's text at path (beside it, then renamed: a link there is replaced, not
// followed); the message naming the file when it could not.
std::optional<std::string> SaveReportText(const std::string& path, const std::string& text);

// Saves a report's text as SaveReportText does and returns outcome with its status set: Saved, or
// Failed with the message.
template <class Outcome>
Outcome SaveReportInto(Outcome outcome, const std::string& path, const std::string& text) {
    if (auto failed = SaveReportText(path, text)) {
        outcome.status = SpeedReportStatus::Failed;
        outcome.message = std::move(*failed);
    } else {
        outcome.status = SpeedReportStatus::Saved;
    }
    return outcome;
}

// Writes the packet chart picture, the range chart picture and then the report at reportPath.
// A picture that cannot be written does not stop the report, which still refers to it. Each file
// is written beside its place and renamed there: a link in its place is replaced, not followed.
SpeedReportOutcome WriteSpeedReport(const std::string& reportPath, const SpeedReportInput& input,
                                    const ChartPictureWriter& packetChart,
                                    const ChartPictureWriter& rangeChart);

} // namespace quilvorn::engines
