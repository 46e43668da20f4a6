// quilvorn-cli fakecheck DEVICE: is the card as big as it says? The fast capacity check,
// keeping the card's data unless --destructive.

#include "commands.h"
#include "diag_output.h"
#include "diag_preflight.h"
#include "engines/diag/capacity_run.h"
#include "engines/diag/diag_operation.h"
#include "engines/diag/surface_map.h"
#include "engines/fake/fake_check.h"
#include "engines/fake/fake_texts.h"
#include "engines/fake/undo_journal.h"
#include "engines/report/test_evidence.h"
#include "engines/stall_watch.h"
#include "evidence_output.h"
#include "fakecheck_output.h"
#include "json_text.h"
#include "quilvorn_version.h"
#include "signal_handlers.h"
#include "speed_charts.h"
#include "storage/mounts.h"
#include "storage/raw_device.h"
#include "storage/raw_write_rule.h"
#include "terminal_question.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <signal.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace quilvorn::cli {

namespace {

using Kind = DiagOutput::Kind;

struct FakeCheckArgs {
    std::string device;
    bool destructive = false;
    bool yes = false;
    bool allowFixed = false;
    bool unmount = false;
    bool json = false;
    std::string journalDir;
    storage::SystemRoots roots;
    std::chrono::milliseconds cardSilenceLimit = engines::kCardSilenceLimit;
    EvidenceArgs evidence;
};

// Set by the signal handler: the check stops, puts the card's data back and ends.
std::atomic<int> g_stopCheck{0};
static_assert(std::atomic<int>::is_always_lock_free, "set from a signal handler");

// The signal that stopped the check, for the exit status.
std::atomic<int> g_checkStopSignal{0};

// Further signals while the data goes back are ignored: ending the program then would leave
// the card half restored (the journal would still put it right at the next start).
extern "C" void onCheckStopSignal(int signal) {
    g_checkStopSignal.store(signal);
    g_stopCheck.store(1);
}

std::string question(const FakeCheckArgs& args, const PreflightResult& medium) {
    const std::string card = args.device + " (" + medium.description + ")";
    if (args.destructive) {
        return "The check overwrites parts of " + card +
               " and does not put them back: data on the card will be lost. Go on?";
    }
    return "The check writes test data over parts of " + card +
           " and puts back what was there when it ends. Go on?";
}

// Journals go where the user said, else in the program's state directory; it must be there
// and writable before the check may touch the card.
std::optional<std::filesystem::path> journalDirectory(const FakeCheckArgs& args,
                                                      DiagOutput& output) {
    const std::filesystem::path dir = args.journalDir.empty()
                                          ? engines::DefaultJournalDirectory()
                                          : std::filesystem::path(args.journalDir);
    if (dir.empty()) {
        output.log(Kind::Error, "There is no directory for the undo journal; pass --journal-dir "
                                "or --destructive.");
        return std::nullopt;
    }
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec || ::access(dir.c_str(), W_OK) != 0) {
        output.log(Kind::Error, "Cannot write the undo journal into " + dir.string() + ": " +
                                    (ec ? ec.message() : std::strerror(errno)) + ".");
        return std::nullopt;
    }
    return dir;
}

std::string progressLine(const engines::FakeCheckProgress& progress) {
    return std::string(
               engines::FakePhaseText(static_cast<engines::FakePhase>(progress.phase.load()))) +
           "  " + std::to_string(progress.placesChecked.load()) + " places checked, " +
           std::to_string(progress.bytesWritten.load() >> 20) + " MB written";
}

// The start's one question; no format offer, formatting is not the command line's job.
class CheckQuestion final : public engines::DiagStartQuestions {
public:
    CheckQuestion(const FakeCheckArgs& args, const PreflightResult& medium)
        : m_args(args), m_medium(medium) {}

    bool confirmErase(const std::vector<storage::MountedFilesystem>&) override {
        return m_args.yes || AskYesNo(question(m_args, m_medium));
    }
    bool offerFormat() override { return false; }

private:
    const FakeCheckArgs& m_args;
    const PreflightResult& m_medium;
};

int runFakeCheck(const FakeCheckArgs& args) {
    DiagOutput output(args.json);
    PreflightRequest request;
    request.device = args.device;
    request.roots = args.roots;
    request.allowFixed = args.allowFixed;
    request.unmount = args.unmount;
    const PreflightResult medium = CheckMedium(request, output);
    if (!medium.ok) {
        return kExitNotStarted;
    }
    std::filesystem::path journals;
    if (!args.destructive) {
        const auto dir = journalDirectory(args, output);
        if (!dir) {
            return kExitNotStarted;
        }
        journals = *dir;
    }
    // The start the window's check makes too: busy, geometry and write protection, then the
    // question, which is the consent to unmount, and the exclusive open: nothing may mount the
    // card while its places hold test data.
    engines::DiagStartRequest startRequest;
    startRequest.device = args.device;
    startRequest.capacityCheck = true;
    startRequest.listedEmpty = medium.listedEmpty;
    const engines::TestOptions options;
    CliDiagSink startLines(output);
    engines::DiagOperation start(startRequest, options, startLines);
    CheckQuestion ask(args, medium);
    if (start.begin(ask) != engines::DiagStartStatus::Ready) {
        return kExitNotStarted;
    }
    storage::RawDevice* device = start.device();

    engines::CapacityRunRequest runRequest;
    runRequest.device = device;
    runRequest.devicePath = args.device;
    runRequest.journalDirectory = journals;
    runRequest.stopHint = " Ctrl-C stops the check.";
    runRequest.stop = &g_stopCheck; // set by the signal handler
    engines::CapacityRun check(runRequest, startLines);
    const auto started = std::chrono::system_clock::now();
    {
        g_stopCheck = 0;
        g_checkStopSignal = 0;
        ScopedSignalHandlers stopSignals(onCheckStopSignal, {SIGINT, SIGTERM, SIGHUP});
        // A card that stops answering holds the check in the kernel: say so, and let the check
        // stop and put the data back as soon as the kernel lets go.
        engines::StallWatch watch([&check] { return check.progressMark(); }, args.cardSilenceLimit,
                                  [&] {
                                      check.stopForSilence();
                                      output.log(Kind::Error, engines::CardNotAnsweringLine());
                                  });
        std::atomic<bool> done{false};
        std::thread worker([&] {
            (void)check.run();
            done = true;
        });
        const engines::FakeCheckProgress& progress = check.progress();
        int phase = -1;
        bool stopAnnounced = false;
        while (!done) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            if (!stopAnnounced && check.stopRequested() && !check.silenced()) {
                stopAnnounced = true;
                output.log(Kind::Info, "Stopping; the card's data goes back first.");
            }
            // Each phase is said once in the log, so that scripts can follow.
            if (const int now = progress.phase.load(); now != phase) {
                phase = now;
                output.log(Kind::Info, std::string(engines::FakePhaseText(
                                           static_cast<engines::FakePhase>(now))) +
                                           ".");
            }
            output.progress(progressLine(progress));
        }
        worker.join();
        output.endProgress();
    }

    const engines::FakeCheckReport& report = check.report();
    const bool silent = check.silenced();
    for (const auto& line : check.closingLines()) {
        output.log(line);
    }
    if (args.json) {
        std::cout << JsonLine(WithProgramAndCard(fakeCheckJson(report, args.device, silent),
                                                 args.device, args.roots))
                  << std::endl;
    } else {
        printFakeCheck(std::cout, report, args.device);
        std::cout.flush();
    }
    engines::CapacityFacts facts;
    facts.device = args.device;
    facts.program = "quilvorn-cli " QUILVORN_VERSION;
    facts.roots = args.roots;
    facts.cardSilent = silent;
    facts.started = started;
    const engines::TestEvidence evidence = engines::CapacityEvidence(report, facts);
    // Drawing the report's picture needs an application of Qt's, made only when it is drawn.
    std::optional<ChartRendering> rendering;
    engines::ChartPictureWriter picture;
    if (!args.evidence.report.empty()) {
        picture = rendering.emplace().surfaceMap(
            engines::SurfaceMap::ForCapacityCheck(report, evidence.sectorSize));
    }
    const bool delivered = deliverEvidence(args.evidence, evidence, output, picture);
    switch (report.end) {
    case engines::FakeCheckEnd::Finished:
        return report.verdict == engines::FakeVerdict::Genuine && delivered ? kExitClean
                                                                            : kExitFailed;
    case engines::FakeCheckEnd::Stopped:
        return silent ? kExitFailed : ExitCodeForSignal(g_checkStopSignal.load());
    case engines::FakeCheckEnd::Failed:
        break;
    }
    return kExitFailed;
}

} // namespace

void addFakeCheckCommand(CLI::App& app, ExitStatus& status, const MachineSettings& machine) {
    auto args = std::make_shared<FakeCheckArgs>();
    args->roots = machine.roots;
    args->cardSilenceLimit = machine.cardSilenceLimit;
    CLI::App* command = app.add_subcommand(
        "fakecheck", "Fast check whether a card holds as much as it says, by stamping places "
                     "over its whole size; the card's data is put back at the end");
    command->footer(
        "What it writes: 4 KiB at up to 1024 places over the card and a reference band at its "
        "start (1/16 of the card, at most 64 MiB). To keep a write cache in the card or the "
        "reader from answering for the stamps, it then rewrites an area near the start (1/8 of "
        "the card, at most 64 MiB, doubled while a cache still answers, at most 1 GiB) before "
        "reading them back. Each narrowing step writes up to 1023 sectors and, where a cache "
        "was seen, about twice what the cache was measured to hold (with no place to measure it "
        "by, what pushing the stamps out took). Keeping data, each place is read and saved in "
        "the undo journal first. The output says how much it wrote and why.\n\nKnown limit: a card "
        "whose controller puts written blocks anywhere until "
        "its real storage is full, and whose real size exceeds what this check writes, is "
        "caught only by the full test with the stamped pattern (diagnose --pattern stamped).");
    command->add_option("DEVICE", args->device, "Whole-disk device node of the card, e.g. /dev/sdb")
        ->required();
    command->add_flag("--destructive", args->destructive,
                      "Do not save and put back what the check overwrites (faster)");
    command->add_flag("--yes,-y", args->yes, "Do not ask before writing to the card");
    command->add_flag("--allow-fixed", args->allowFixed,
                      "Accept a device that is not a removable drive");
    command->add_flag("--unmount", args->unmount, "Unmount the card's file systems first");
    command->add_option("--journal-dir", args->journalDir,
                        "Where the undo journal goes (default: $XDG_STATE_HOME/quilvorn or "
                        "~/.local/state/quilvorn)");
    command->add_flag("--json", args->json, "Print the result as one JSON object");
    addEvidenceOptions(*command, args->evidence);
    command->callback([args, &status] { status.code = runFakeCheck(*args); });
}

} // namespace quilvorn::cli
