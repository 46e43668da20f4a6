#pragma once

// The report of a Diagnose run, a Q-Test or a capacity check: one HTML file, with the picture of
// the card's surface beside it as "<base>surface.png" when one is given.

#include "engines/report/speed_report.h"
#include "engines/report/test_evidence.h"

#include <cstdint>
#include <string>

namespace quilvorn::engines {

// The report text; surfaceStem names the surface picture (stem + "surface.png"), none when
// empty.
std::string EvidenceReportText(const TestEvidence& evidence, const std::string& surfaceStem);

// "<card> Test Report.html"-like name the save dialog offers: "QuilvornTestResult.html".
std::string DefaultEvidenceReportName();

// The log lines after a save: "Report saved to <path>." and "Bad blocks of <n> bytes saved to
// <path>."
std::string EvidenceSavedLine(const std::string& path);
std::string BadBlocksSavedLine(std::uint32_t blockSize, const std::string& path);
// An error line: the report was saved, but its surface picture could not be.
std::string EvidenceWithoutPictureLine(const std::string& path);

struct EvidenceReportOutcome {
    SpeedReportStatus status = SpeedReportStatus::NotWritten;
    std::string message;                // names the file when status is Failed
    bool surfacePictureWritten = false; // false also when no picture was asked for
};

// Writes the surface picture (when surface is set) and then the report at reportPath, whose
// file name must hold ".htm" as the speed report's does. Each file is written beside its place
// and renamed there: a link in its place is replaced, not followed.
EvidenceReportOutcome WriteEvidenceReport(const std::string& reportPath,
                                          const TestEvidence& evidence,
                                          const ChartPictureWriter& surface = {});

} // namespace quilvorn::engines
