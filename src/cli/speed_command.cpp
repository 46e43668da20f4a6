// quilvorn-cli speed DEVICE: the speed test of the page, headless.

#include "commands.h"
#include "engines/report/speed_report.h"
#include "engines/speed/range_statistics.h"
#include "engines/speed/speed_end.h"
#include "engines/speed/speed_engine.h"
#include "engines/speed/speed_start.h"
#include "engines/speed/speed_test_file.h"
#include "json_text.h"
#include "progress_rate.h"
#include "quilvorn_version.h"
#include "results/time_text.h"
#include "signal_handlers.h"
#include "speed_charts.h"
#include "speed_output.h"
#include "storage/card_identity_text.h"
#include "storage/raw_write_rule.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <signal.h>
#include <thread>
#include <unistd.h>

namespace quilvorn::cli {

namespace {

struct SpeedOptions {
    std::chrono::milliseconds cardSilenceLimit = engines::kCardSilenceLimit;
    std::string device;
    bool direct = false;
    bool unmount = false;
    bool json = false;
    std::string report;
    std::string title = engines::kDefaultReportTitle;
};

// The signal that asked the test to stop, 0 while none did.
std::atomic<int> g_stopSignal{0};

extern "C" void onStopSignal(int signal) {
    g_stopSignal.store(signal);
    engines::g_bStopSpeed.store(1);
}

std::string mountPointList(const std::vector<storage::MountedFilesystem>& mounted) {
    std::string list;
    for (const auto& fs : mounted) {
        list += (list.empty() ? "" : ", ") + fs.mountPoint.string();
    }
    return list;
}

// The receiver of the worker's messages. It runs on the worker's thread, so the worker waits
// while it prints; a progress line is drawn only on a terminal.
class TerminalSpeedSink final : public engines::SpeedSink {
public:
    TerminalSpeedSink(const engines::SpeedTestParams& params, bool unmountBeforeRange)
        : m_params(params), m_unmountBeforeRange(unmountBeforeRange),
          m_terminal(::isatty(STDERR_FILENO) == 1) {}

    void onProgress(std::uint32_t status, std::uint32_t which) override {
        if (status > 1) {
            std::cerr << "Speed test error occurred, please retry later.:" << status << '\n';
        }
        if (which == engines::kSpeedProgressPacket) {
            const auto& r = *m_params.packetResults;
            const auto& size = engines::kPacketSizes[m_packetsDone];
            const std::size_t i = m_packetsDone++;
            const std::size_t fitting = engines::kPacketSizeCount - m_params.packetSizesSkipped;
            if (i == fitting) {
                std::cerr << lineStart() << "Packet sizes from " << size.reportName
                          << " on were skipped: one pass of them is larger than the medium ("
                          << m_params.mediumBytes << " bytes).\n";
            }
            if (i >= fitting) {
                // Said above, in full.
            } else {
                drawLine("Data packet test: " + std::string(size.reportName) + "  read " +
                             engines::FormatRate(r[2 * i]) + "  write " +
                             engines::FormatRate(r[2 * i + 1]),
                         true);
            }
            if (m_packetsDone == engines::kPacketSizeCount && m_unmountBeforeRange) {
                unmountForRangeTest();
            }
            return;
        }
    }

    // A position's status is the write's success value, 1: nothing to say of it.
    void onRangePosition(std::uint32_t, std::uint32_t position, double readRate,
                         double writeRate) override {
        const std::uint32_t done = position + 1;
        m_rangeRate.update(std::chrono::steady_clock::now(), 0,
                           static_cast<double>(done) / m_params.rangeCount);
        drawLine("Full range test: " + std::to_string(done) + "/" +
                     std::to_string(m_params.rangeCount) + " MB  read " +
                     engines::FormatRate(readRate) + "  write " + engines::FormatRate(writeRate) +
                     "  " + m_rangeRate.timeLeftText(),
                 done == m_params.rangeCount);
    }

    void onDone(std::uint32_t) override {
        if (m_terminal && m_drawn) {
            std::cerr << lineStart() << std::flush;
        }
    }

    // What a line printed over the progress line starts with: on a terminal, the sequence that
    // clears it; elsewhere (a file, a pipe) nothing, as no progress line was drawn there.
    [[nodiscard]] const char* lineStart() const { return m_terminal ? "\r\033[K" : ""; }

    [[nodiscard]] bool unmountFailed() const { return m_unmountFailed; }

private:
    void drawLine(const std::string& text, bool always) {
        if (!m_terminal) {
            return;
        }
        const auto now = std::chrono::steady_clock::now();
        if (!always && m_drawn && now - m_lastDraw < std::chrono::milliseconds(100)) {
            return;
        }
        m_lastDraw = now;
        m_drawn = true;
        std::cerr << lineStart() << text << std::flush;
    }

    // The full range test writes the raw medium, which must not happen under a mounted file
    // system (--unmount is the consent). The test file is gone by now. When the unmount fails,
    // the engine sees the file system still mounted and ends before it writes.
    void unmountForRangeTest() {
        const auto clearance = storage::ClearForRawWrite(m_params.drive, true);
        for (const std::string& line : storage::UnmountedLines(clearance)) {
            std::cerr << lineStart() << line << '\n';
        }
        if (!clearance.cleared()) {
            // Stopped before the range test, as the window stops it.
            m_unmountFailed = true;
            engines::g_bStopSpeed.store(1);
            std::cerr << lineStart()
                      << storage::UnmountFailureLine(clearance, m_params.drive,
                                                     engines::kSpeedRangeNotRun)
                      << '\n';
        }
    }

    const engines::SpeedTestParams& m_params;
    bool m_unmountBeforeRange;
    bool m_terminal;
    bool m_drawn = false;
    bool m_unmountFailed = false;
    std::size_t m_packetsDone = 0;
    std::chrono::steady_clock::time_point m_lastDraw;
    ProgressRate m_rangeRate;
};

// Checks made before anything touches the medium; a message when the test cannot start.
std::optional<std::string> checkStart(const SpeedOptions& options, engines::SpeedRange& range) {
    if (!options.report.empty()) {
        if (!engines::SpeedReportFilesFor(options.report)) {
            return "The report path must contain \".htm\", for example speed.html: " +
                   options.report;
        }
        // Found now, not after a test of many minutes.
        std::error_code ec;
        if (std::filesystem::is_directory(options.report, ec)) {
            return "Cannot write the report to " + options.report + ": it is a directory.";
        }
        const auto parent = std::filesystem::absolute(options.report).parent_path();
        if (::access(parent.c_str(), W_OK) != 0) {
            return "Cannot write the report into " + parent.string() + ": " + std::strerror(errno);
        }
    }
    engines::SpeedStart start(options.device, options.direct);
    const engines::SpeedStartLook seen = start.look();
    range = start.range();
    if (seen.end) {
        return start.endText(*seen.end);
    }
    switch (seen.question) {
    case engines::SpeedStartQuestion::OfferFormat:
        // No format from here: the medium has no file system for the test file.
        return start.endText(engines::SpeedStartStatus::NoFileSystem);
    case engines::SpeedStartQuestion::ConfirmUnmount:
        if (!options.unmount) {
            // --unmount is the consent that the window asks for.
            const std::string where = mountPointList(start.mounted());
            return options.direct
                       ? options.device + " is mounted on " + where +
                             ": direct access writes the raw medium under the file system. "
                             "Unmount it, or pass --unmount."
                       : options.device + " is mounted on " + where +
                             ": the full range test writes the raw medium under the file "
                             "system. Pass --unmount to unmount it once the packet test is done.";
        }
        break;
    case engines::SpeedStartQuestion::None:
        break;
    }
    const engines::SpeedStartStatus cleared = start.clear();
    for (const std::string& line : storage::UnmountedLines(start.clearance())) {
        std::cerr << line << '\n';
    }
    if (cleared != engines::SpeedStartStatus::Ready) {
        return start.endText(cleared);
    }
    return std::nullopt;
}

int runSpeed(const SpeedOptions& options) {
    engines::SpeedRange range;
    if (auto problem = checkStart(options, range)) {
        std::cerr << *problem << '\n';
        return kExitNotStarted;
    }

    engines::PacketResults results{};
    engines::SpeedTestParams params;
    params.drive = options.device;
    params.direct = options.direct ? 1 : 0;
    params.packetResults = &results;
    params.range = 1;
    engines::SetSpeedRange(params, range);
    const std::uint32_t capacityMiB = range.positions;
    TerminalSpeedSink sink(params, options.unmount && !options.direct);
    params.sink = &sink;
    std::atomic<std::uint64_t> transfers{0};
    params.transfersDone = &transfers;
    std::atomic<bool> silent{false};

    std::uint32_t code = 0;
    {
        g_stopSignal = 0;
        engines::g_bStopSpeed = 0;
        // Ctrl-C, SIGTERM and SIGHUP (a closed terminal) stop the test at its next check point,
        // so that the test file goes and every byte is back as it was.
        ScopedSignalHandlers stopSignals(onStopSignal, {SIGINT, SIGTERM, SIGHUP});
        std::cerr << "Testing " << options.device << " (" << capacityMiB << " MB) with "
                  << (options.direct
                          ? "direct access"
                          : "the file " + engines::SpeedTestFilePath(options.device).string())
                  << ". Ctrl-C stops the test." << std::endl;
        // A card that stops answering holds the worker in the kernel: say so, and end the test
        // as soon as the kernel lets go.
        engines::StallWatch watch([&] { return transfers.load(); }, options.cardSilenceLimit,
                                  [&] {
                                      silent = true;
                                      engines::g_bStopSpeed = 1;
                                      std::cerr << sink.lineStart()
                                                << engines::CardNotAnsweringLine() << std::endl;
                                  });
        std::thread worker([&] { code = engines::SpeedTestThread(params); });
        worker.join();
        engines::g_bStopSpeed = 0;
    }
    const int stopSignal = g_stopSignal.load();

    SpeedRun run;
    run.device = options.device;
    run.direct = options.direct;
    run.title = options.title;
    run.capacityMiB = capacityMiB;
    run.code = code;
    run.stopped = stopSignal != 0 || silent;
    run.packetResults = &results;
    run.params = &params;
    run.statistics =
        engines::ComputeRangeStatistics(params.rangeRead, params.rangeWrite, params.rangeCount);

    // The end as the Speed page logs it.
    for (const auto& line : engines::SpeedEndLines(code, run.stopped || sink.unmountFailed(),
                                                   silent, options.device, params.failedAt)) {
        std::cerr << line.text << '\n';
    }
    int exitCode = kExitClean;
    if (sink.unmountFailed()) {
        exitCode = kExitNotStarted; // the range test did not start: nothing was written raw
    } else if (code != 0 || silent) {
        exitCode = kExitFailed;
    } else if (run.stopped) {
        exitCode = ExitCodeForSignal(stopSignal);
    }

    if (!options.report.empty()) {
        engines::SpeedReportInput input;
        input.title = options.title;
        input.packetResults = results;
        input.statistics = run.statistics;
        input.partial = code != 0 || run.stopped;
        input.device = storage::DeviceWithSummary(options.device);
        input.date = results::LocalReportDate(std::chrono::system_clock::now());
        input.program = "quilvorn-cli " QUILVORN_VERSION;
        const auto files = engines::SpeedReportFilesFor(options.report);
        const ChartRendering rendering;
        const auto outcome = engines::WriteSpeedReport(
            options.report, input, rendering.packetChart(results),
            rendering.rangeChart(params.rangeRead, params.rangeWrite, capacityMiB));
        if (!outcome.packetPictureWritten) {
            std::cerr << "Cannot write the chart picture " << files->packetPicture << '\n';
        }
        if (!outcome.rangePictureWritten) {
            std::cerr << "Cannot write the chart picture " << files->rangePicture << '\n';
        }
        const bool whole = outcome.packetPictureWritten && outcome.rangePictureWritten;
        if (outcome.status == engines::SpeedReportStatus::Saved) {
            // A report without its pictures is part of the output lost: said, and an error.
            std::cerr << (whole ? std::string(engines::kReportSavedLogLine)
                                : "The report " + options.report +
                                      " was saved without the pictures above.")
                      << '\n';
            run.report = options.report;
        } else {
            std::cerr << outcome.message << '\n';
        }
        if ((!whole || outcome.status != engines::SpeedReportStatus::Saved) &&
            exitCode == kExitClean) {
            exitCode = kExitFailed;
        }
    }

    if (options.json) {
        std::cout << JsonLine(WithProgramAndCard(speedRunJson(run), run.device)) << '\n';
    } else {
        printSpeedTables(std::cout, run);
    }
    return exitCode; // the program flushes standard output and checks that it was written
}

} // namespace

void addSpeedCommand(CLI::App& app, ExitStatus& status, const MachineSettings& machine) {
    auto options = std::make_shared<SpeedOptions>();
    options->cardSilenceLimit = machine.cardSilenceLimit;
    CLI::App* speed = app.add_subcommand(
        "speed", "Measure read and write rates by packet size and over every MiB of a medium. "
                 "Every byte is written back as it was read.");
    speed->add_option("DEVICE", options->device, "Whole-disk device or disk image, e.g. /dev/sdb")
        ->required();
    speed->add_flag("--direct", options->direct,
                    "Packet test on the raw device (default: through TMP.DAT on its mounted file "
                    "system)");
    speed->add_flag("--unmount", options->unmount,
                    "Unmount the medium's file systems before writing the raw device (direct "
                    "mode: at the start; file mode: after the packet test)");
    speed->add_option("--report", options->report,
                      "Write the HTML report there, with both charts beside it as BMP files");
    speed->add_option("--title", options->title, "Title of the report")
        ->default_str(engines::kDefaultReportTitle);
    speed->add_flag("--json", options->json, "Print the results as one JSON object");
    speed->callback([options, &status] { status.code = runSpeed(*options); });
}

} // namespace quilvorn::cli
