#pragma once

#include "diag_output.h"
#include "engines/report/speed_report.h"
#include "engines/report/test_evidence.h"

#include <CLI/CLI.hpp>
#include <cstdint>
#include <string>

namespace quilvorn::cli {

// What a run leaves besides its lines: the report, the paste block, the bad-block list.
struct EvidenceArgs {
    std::string report;
    bool summary = false;
    std::string badBlocks;
    std::uint32_t blockSize = 0;
};

// --report FILE, --summary, --bad-blocks FILE and --block-size N; names that cannot be used are
// refused before the run.
void addEvidenceOptions(CLI::App& command, EvidenceArgs& args);

// Writes and prints what args ask for; surface draws the report's picture of the card's surface
// (none: the report has no picture). False when something asked for could not be written (said
// as an error): the run's output is then not whole.
bool deliverEvidence(const EvidenceArgs& args, const engines::TestEvidence& evidence,
                     DiagOutput& output, const engines::ChartPictureWriter& surface = {});

} // namespace quilvorn::cli
