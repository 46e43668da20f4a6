/*
 * Adds the options for what a run leaves behind and, after the run, writes it: an HTML report, a
 * list of bad blocks and a summary to paste. The options are bound to an EvidenceArgs, and
 * unusable names and sizes are refused while parsing, before the card is touched. deliverEvidence
 * later reads the same record, where an empty path means that the file was not asked for. A failed
 * item does not keep the others from being tried; it only makes the result false.
 */
#include "evidence_output.h"

#include "engines/report/bad_block_list.h"
#include "engines/report/evidence_report.h"
#include "engines/report/paste_block.h"

#include <iostream>

namespace quilvorn::cli {

void addEvidenceOptions(CLI::App& command, EvidenceArgs& args) {
    command
        .add_option("--report", args.report,
                    "Save the result as an HTML report (the name must hold .htm)")
        ->type_name("FILE")
        ->check([](const std::string& path) {
            return engines::SpeedReportFilesFor(path) ? std::string()
                                                      : "the report's name must hold .htm";
        });
    command.add_flag("--summary", args.summary,
                     "Print a short summary to paste into a message at the end");
    auto* list =
        command
            .add_option(
                "--bad-blocks", args.badBlocks,
                "Save the bad sectors as file system blocks of --block-size bytes: one block "
                "number a "
                "line as badblocks writes them (for mke2fs -l and e2fsck -l), or CSV when FILE "
                "ends in "
                ".csv. Numbers count from the card's first byte: for a file system on a partition, "
                "take off the partition's start")
            ->type_name("FILE");
    auto* size = command
                     .add_option("--block-size", args.blockSize,
                                 "File system block size of --bad-blocks, in bytes (a power of two "
                                 "from 512 to 65536)")
                     ->type_name("N")
                     ->check([](const std::string& text) {
                         // std::stoull throws on text without a number and on overflow, and takes
                         // a minus sign, so the text must be digits only and at most seven of
                         // them. "4096" is converted and then judged by IsBadBlockSize; "-512" and
                         // "10000000" are refused unconverted.
                         std::uint64_t value = 0;
                         const bool number =
                             !text.empty() &&
                             text.find_first_not_of("0123456789") == std::string::npos &&
                             text.size() < 8;
                         if (number) {
                             value = std::stoull(text);
                         }
                         return number && engines::IsBadBlockSize(value)
                                    ? std::string()
                                    : "use a power of two from 512 to 65536";
                     });
    // Each option needs the other, so a list path cannot come with the default block size of 0,
    // nor a size without a list.
    list->needs(size);
    size->needs(list);
}

bool deliverEvidence(const EvidenceArgs& args, const engines::TestEvidence& evidence,
                     DiagOutput& output, const engines::ChartPictureWriter& surface) {
    using Kind = DiagOutput::Kind;
    bool whole = true;
    if (!args.report.empty()) {
        const auto outcome = engines::WriteEvidenceReport(args.report, evidence, surface);
        // A report that was saved without the picture asked for counts as incomplete. When no
        // surface writer was passed, the same result is a plain success.
        if (outcome.status == engines::SpeedReportStatus::Saved && surface &&
            !outcome.surfacePictureWritten) {
            output.log(Kind::Error, engines::EvidenceWithoutPictureLine(args.report));
            whole = false;
        } else if (outcome.status == engines::SpeedReportStatus::Saved) {
            output.log(Kind::Info, engines::EvidenceSavedLine(args.report));
        } else {
            output.log(Kind::Error, outcome.message);
            whole = false;
        }
    }
    if (!args.badBlocks.empty()) {
        // saved stays in scope in the else branch, where it carries the error for the message.
        if (const auto saved = engines::WriteBadBlocks(args.badBlocks, evidence, args.blockSize)) {
            output.log(Kind::Info, engines::BadBlocksSavedLine(args.blockSize, args.badBlocks));
        } else {
            output.log(Kind::Error,
                       "Cannot write " + args.badBlocks + ": " + saved.error().message() + ".");
            whole = false;
        }
    }
    if (args.summary) {
        const std::string block = engines::PasteBlock(evidence);
        // With --json, standard output holds JSON only.
        (output.json() ? std::cerr : std::cout) << block << std::flush;
    }
    return whole;
}

} // namespace quilvorn::cli
