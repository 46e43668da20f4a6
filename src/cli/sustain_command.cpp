// quilvorn-cli sustain DEVICE: does the card keep its rate over a long write? One stamped pass
// over the card (or --bytes of it), the rate second by second against bytes written, then the
// read-back that proves every sector.

#include "engines/promise/sustain_check.h"
#include "engines/report/speed_report.h"
#include "engines/report/sustain_report.h"
#include "promise_command.h"
#include "quilvorn_version.h"
#include "results/time_text.h"
#include "speed_charts.h"
#include "storage/card_identity_text.h"

#include <ctime>
#include <memory>

namespace quilvorn::cli {

namespace {

// The parser fills these fields after addSustainCommand has returned. Each starting value stands
// for an option that was not given: an empty report means no report is written, and zeros in bytes
// and idlePause go into the request as they are.
struct SustainArgs {
    PromiseCommandArgs common;
    std::uint64_t bytes = 0;
    double idlePause = 0;
    std::string report;
};

// The HTML report with its chart beside it; false, said, when any of it was not written.
bool saveReport(const SustainArgs& args, const engines::PromiseOutcome& outcome,
                DiagOutput& output) {
    engines::SustainReportInput input;
    input.device = storage::DeviceWithSummary(args.common.device, args.common.roots);
    input.date = results::LocalReportDate(std::chrono::system_clock::now());
    input.program = "quilvorn-cli " QUILVORN_VERSION;
    // Whatever end other than Finished marks the report as partial, so a stopped or failed run
    // still gets a report but is not passed off as a whole one.
    input.partial = outcome.end != engines::PromiseEnd::Finished;
    input.lines = outcome.lines;
    const ChartRendering rendering;
    const auto saved = engines::WriteSustainReport(args.report, input,
                                                   rendering.sustainChart(outcome.sustainReport));
    // The picture and the HTML file can fail separately. A lost picture is logged first and the
    // code goes on, because the page itself may still have been saved.
    if (!saved.pictureWritten) {
        output.log(DiagOutput::Kind::Error, "Cannot write the chart picture " + saved.picture);
    }
    if (saved.status != engines::SpeedReportStatus::Saved) {
        output.log(DiagOutput::Kind::Error, saved.message);
        return false;
    }
    // Reached only when the page was saved. Without its picture the closing line is logged as an
    // error and points back to the picture line logged before it, and the function still returns
    // false.
    output.log(saved.pictureWritten ? DiagOutput::Kind::Info : DiagOutput::Kind::Error,
               saved.pictureWritten
                   ? std::string(engines::kReportSavedLogLine)
                   : "The report " + args.report + " was saved without the picture above.");
    return saved.pictureWritten;
}

// The phase and the two byte counts are separate atomic loads, so while the check runs one line
// may mix values from slightly different moments. That is fine for a display, but nothing should
// be decided from them.
std::string progressLine(const engines::PromiseProgress& progress) {
    return std::string(engines::PromisePhaseText(
               static_cast<engines::PromisePhase>(progress.phase.load()))) +
           "  " + MegabytesText(progress.bytesDone.load()) + " of " +
           MegabytesText(progress.bytesToDo.load());
}

// Adds the sustain figures to the frame it is handed and returns it. An ordered_json keeps the
// order in which keys are first set, so moving an assignment below moves its key in the output.
nlohmann::ordered_json sustainJson(const engines::SustainReport& report,
                                   nlohmann::ordered_json json) {
    const engines::RateFigures& f = report.figures;
    nlohmann::ordered_json rates = nlohmann::ordered_json::array();
    // Each sample becomes an array of three numbers, placed at its end and not at its start: with
    // bytesBefore 30,000,000 and bytes 10,000,000 the first number is 40,000,000.
    for (const engines::RateSample& sample : report.samples) {
        rates.push_back(
            {sample.bytesBefore + sample.bytes, sample.seconds, sample.megabytesPerSecond()});
    }
    // With no samples the rate figures have nothing behind them, so they are written as null and a
    // reader cannot take them for a measured rate of 0.
    const bool measured = !report.samples.empty();
    // The value is worked out before the call even when has is false. Callers therefore pass
    // value_or or a conditional, never a bare dereference of an optional that may be empty.
    auto orNull = [](bool has, auto value) {
        return has ? nlohmann::ordered_json(value) : nlohmann::ordered_json(nullptr);
    };
    json["bytesAsked"] = report.passBytes;
    json["bytesWritten"] = report.bytesWritten;
    json["writeSeconds"] = report.writeSeconds;
    json["fastRate"] = orNull(measured, f.fastRate);
    json["cacheBytes"] = orNull(f.cacheBytes.has_value(), f.cacheBytes.value_or(0));
    json["afterCacheRate"] = orNull(measured, f.afterCacheRate);
    json["worstSecondRate"] = orNull(measured, f.worstSecondRate);
    json["worstSecondAt"] = orNull(measured, f.worstSecondAt);
    json["worstTenSecondRate"] =
        orNull(f.worstTenSecondRate.has_value(), f.worstTenSecondRate.value_or(0));
    json["longestWriteSeconds"] = report.longestWriteSeconds;
    json["longestWriteAt"] = report.longestWriteAt;
    json["longStall"] = report.longStall;
    // The name may be a null pointer, which must not be used to build a JSON string, so that case
    // becomes a JSON null.
    const char* fall = engines::RateFallName(f.fall);
    json["fallFollows"] = fall != nullptr ? nlohmann::ordered_json(fall) : nullptr;
    json["readBackDone"] = report.readBackDone;
    // A count of 0 bad sectors means something only after the read-back. Until then null keeps
    // "not checked" apart from "none found".
    json["badSectors"] = orNull(report.readBackDone, report.badSectors);
    json["aliasSeen"] = orNull(report.readBackDone, report.stamps.aliasSeen);
    json["storedBytes"] =
        orNull(report.stamps.storedBytes.has_value(), report.stamps.storedBytes.value_or(0));
    json["findings"] = report.findings;
    json["moreFindings"] = report.moreFindings;
    json["rateUnit"] = "MB/s (10^6 bytes per second)";
    json["rates"] = rates; // [bytes written at the sample's end, seconds, MB/s]
    // The second burst is optional. Without it this key and the next three are null, while
    // burstRates stays an empty array, so a reader can loop over it without a check.
    json["idlePauseSeconds"] =
        orNull(report.burst.has_value(), report.burst ? report.burst->idleSeconds : 0.0);
    json["recoveredCacheBytes"] =
        orNull(report.burst.has_value(), report.burst ? report.burst->recoveredBytes : 0);
    // True when the second burst ended without its rate falling, so the recovered bytes are then
    // bounded by the length of the burst and not by the cache.
    json["recoveredWholeBurst"] =
        orNull(report.burst.has_value(), report.burst && !report.burst->fell);
    json["recoveryRate"] =
        orNull(report.burst.has_value(), report.burst ? report.burst->recoveryRate() : 0.0);
    nlohmann::ordered_json burstRates = nlohmann::ordered_json::array();
    if (report.burst) {
        for (const engines::RateSample& sample : report.burst->samples) {
            burstRates.push_back(
                {sample.bytesBefore + sample.bytes, sample.seconds, sample.megabytesPerSecond()});
        }
    }
    json["burstRates"] = burstRates; // as rates, of the second burst
    return json;
}

// Turns the parsed options into a request and hands the shared command runner three callbacks: the
// progress line, the JSON and the report.
int runSustain(const SustainArgs& args) {
    engines::PromiseRequest request;
    request.kind = engines::PromiseKind::Sustain;
    request.device = args.common.device;
    request.bytes = args.bytes;
    request.idlePauseSeconds = args.idlePause;
    request.roots = args.common.roots;
    return RunPromiseCommand(
        args.common, engines::PromiseCheck(request), progressLine,
        [](const engines::PromiseOutcome& outcome, nlohmann::ordered_json frame) {
            return sustainJson(outcome.sustainReport, std::move(frame));
        },
        [&args](const engines::PromiseOutcome& outcome, DiagOutput& output) {
            // No report asked for counts as success. Otherwise a report or picture that could not
            // be written comes back as false.
            return args.report.empty() || saveReport(args, outcome, output);
        });
}

} // namespace

void addSustainCommand(CLI::App& app, ExitStatus& status, const MachineSettings& machine) {
    // The options below keep references to these fields and parsing happens later, so the
    // callback's copy of the shared pointer keeps them alive. status is held by reference and must
    // outlive the parse.
    auto args = std::make_shared<SustainArgs>();
    args->common.roots = machine.roots;
    args->common.cardSilenceLimit = machine.cardSilenceLimit;
    CLI::App* command = app.add_subcommand(
        "sustain", "Does the card keep its rate over a long write? Writes stamped sectors over "
                   "the card (destroys its data), logs the rate per second against bytes "
                   "written and reads everything back");
    command->footer(
        "Results: the size of a fast write cache (the bytes written before the rate falls), the "
        "rate after it, the worst 1 s and 10 s, the longest single write (a write busy longer "
        "than 250 ms breaks what the speed classes promise), whether the fall follows bytes or "
        "time, and the read-back, which also finds a fake card. Exit status 0 only when "
        "everything was read back right and no write took longer than 250 ms.");
    AddPromiseOptions(command, args->common);
    // The false makes KB mean 1024 as well, like K and KiB: 64M becomes 67108864 bytes.
    command
        ->add_option("--bytes", args->bytes,
                     "Write only this much from the start of the card (K, M, G: powers of 1024)")
        ->transform(CLI::AsSizeValue(false));
    command
        ->add_option("--idle-pause", args->idlePause,
                     "After the pass, rest this many seconds, then write twice the cache found "
                     "again, to see how much of it came back")
        ->check(CLI::Range(0.0, 86400.0));
    // CLI11 takes an empty string from a check as acceptance and other text as the error. A bad
    // report name is thus refused during parsing, before the callback can start writing to the
    // card.
    command
        ->add_option("--report", args->report,
                     "Write the HTML report there (its name must hold \".htm\"), with the chart "
                     "of the rate against GiB written beside it as a BMP file")
        ->check([](const std::string& path) {
            return engines::SpeedReportFilesFor(path) ? std::string()
                                                      : "the report's name must hold .htm";
        });
    command->callback([args, &status] { status.code = runSustain(*args); });
}

} // namespace quilvorn::cli
