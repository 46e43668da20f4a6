// quilvorn-cli speed DEVICE: the speed test of the page, headless.

#include "commands.h"
#include "engines/report/speed_report.h"
#include "engines/speed/range_statistics.h"
#include "engines/speed/speed_engine.h"
#include "engines/speed/speed_test_file.h"
#include "progress_rate.h"
#include "signal_handlers.h"
#include "speed_charts.h"
#include "speed_output.h"
#include "storage/mounts.h"
#include "storage/raw_device.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <signal.h>
#include <thread>
#include <unistd.h>

namespace quilvorn::cli {

namespace {

struct SpeedOptions {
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
            drawLine("Data packet test: " + std::string(size.reportName) + "  read " +
                         engines::FormatRate(r[2 * i]) + "  write " +
                         engines::FormatRate(r[2 * i + 1]),
                     true);
            if (m_packetsDone == engines::kPacketSizeCount && m_unmountBeforeRange) {
                unmountForRangeTest();
            }
            return;
        }
        const std::size_t p = m_positionsDone++;
        m_rangeRate.update(std::chrono::steady_clock::now(), 0,
                           static_cast<double>(m_positionsDone) / m_params.rangeCount);
        drawLine("Full range test: " + std::to_string(m_positionsDone) + "/" +
                     std::to_string(m_params.rangeCount) + " MB  read " +
                     engines::FormatRate(m_params.rangeRead[p]) + "  write " +
                     engines::FormatRate(m_params.rangeWrite[p]) + "  " +
                     m_rangeRate.timeLeftText(),
                 m_positionsDone == m_params.rangeCount);
    }

    void onDone(std::uint32_t) override {
        if (m_terminal && m_drawn) {
            std::cerr << "\r\033[K" << std::flush;
        }
    }

    bool unmountFailed() const { return m_unmountFailed; }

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
        std::cerr << "\r\033[K" << text << std::flush;
    }

    // The full range test writes the raw medium, which the kernel refuses (or which races with
    // the file system) while it is mounted. The test file is gone by now.
    void unmountForRangeTest() {
        const auto mounted = storage::MountedFilesystemsOf(m_params.drive);
        if (mounted.empty()) {
            return;
        }
        if (auto done = storage::UnmountAll(m_params.drive); !done) {
            m_unmountFailed = true;
            std::cerr << "\r\033[KCannot unmount " << mountPointList(mounted) << ": "
                      << done.error().message() << '\n';
            return;
        }
        std::cerr << "\r\033[KUnmounted " << mountPointList(mounted)
                  << " for the full range test.\n";
    }

    const engines::SpeedTestParams& m_params;
    bool m_unmountBeforeRange;
    bool m_terminal;
    bool m_drawn = false;
    bool m_unmountFailed = false;
    std::size_t m_packetsDone = 0;
    std::uint32_t m_positionsDone = 0;
    std::chrono::steady_clock::time_point m_lastDraw;
    ProgressRate m_rangeRate;
};

// Checks made before anything touches the medium; a message when the test cannot start.
std::optional<std::string> checkStart(const SpeedOptions& options, std::uint32_t& capacityMiB) {
    if (!options.report.empty()) {
        if (!engines::SpeedReportFilesFor(options.report)) {
            return "The report path must contain \".htm\", for example speed.html: " +
                   options.report;
        }
        const auto parent = std::filesystem::absolute(options.report).parent_path();
        if (::access(parent.c_str(), W_OK) != 0) {
            return "Cannot write the report into " + parent.string() + ": " + std::strerror(errno);
        }
    }
    auto device = storage::RawDevice::open(options.device, storage::AccessMode::ReadWrite);
    if (!device) {
        return "Cannot open " + options.device + ": " + device.error().message();
    }
    if (device->sizeBytes() == 0) {
        return std::string("No flash card was inserted into card reader, please insert one and "
                           "try again.");
    }
    capacityMiB = static_cast<std::uint32_t>(device->sizeBytes() / 1048576);

    const auto check = engines::CheckSpeedTestStart(options.device, options.direct);
    if (!check.ok()) {
        return check.message;
    }
    if (options.direct) {
        const auto mounted = storage::MountedFilesystemsOf(options.device);
        if (!mounted.empty() && !options.unmount) {
            return options.device + " is mounted on " + mountPointList(mounted) +
                   ": direct access writes the raw medium under the file system. Unmount it, "
                   "or pass --unmount.";
        }
        if (!mounted.empty()) {
            if (auto done = storage::UnmountAll(options.device); !done) {
                return "Cannot unmount " + mountPointList(mounted) + ": " + done.error().message();
            }
            std::cerr << "Unmounted " << mountPointList(mounted) << ".\n";
        }
    }
    return std::nullopt;
}

int runSpeed(const SpeedOptions& options) {
    std::uint32_t capacityMiB = 0;
    if (auto problem = checkStart(options, capacityMiB)) {
        std::cerr << *problem << '\n';
        return kExitNotStarted;
    }

    engines::PacketResults results{};
    engines::SpeedTestParams params;
    params.drive = options.device;
    params.direct = options.direct ? 1 : 0;
    params.packetResults = &results;
    params.range = 1;
    params.rangeCount = capacityMiB;
    const bool mountedAtStart = !storage::MountedFilesystemsOf(options.device).empty();
    TerminalSpeedSink sink(params, options.unmount && !options.direct);
    params.sink = &sink;

    std::uint32_t code = 0;
    {
        g_stopSignal = 0;
        engines::g_bStopSpeed = 0;
        // Ctrl-C (and SIGTERM) stop the test at its next check point.
        ScopedSignalHandlers stopSignals(onStopSignal, {SIGINT, SIGTERM});
        std::cerr << "Testing " << options.device << " (" << capacityMiB << " MB) with "
                  << (options.direct
                          ? "direct access"
                          : "the file " + engines::SpeedTestFilePath(options.device).string())
                  << ". Ctrl-C stops the test." << std::endl;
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
    run.stopped = stopSignal != 0;
    run.packetResults = &results;
    run.params = &params;
    run.statistics =
        engines::ComputeRangeStatistics(params.rangeRead, params.rangeWrite, params.rangeCount);

    int exitCode = kExitClean;
    if (code != 0) {
        std::fprintf(stderr, "Error occurred while testing, code %d\n", static_cast<int>(code));
        if (code != engines::kSpeedDoneCannotOpenDevice) {
            std::cerr << "(" << std::strerror(static_cast<int>(code)) << ")\n";
        }
        if (code == EBUSY && mountedAtStart && !options.unmount) {
            std::cerr << "The kernel refuses writes to a mounted medium: pass --unmount to "
                         "unmount it for the full range test.\n";
        }
        exitCode = kExitFailed;
    } else if (run.stopped) {
        std::cerr << "Test stopped.\n";
        exitCode = 128 + stopSignal;
    }

    if (!options.report.empty()) {
        engines::SpeedReportInput input;
        input.title = options.title;
        input.packetResults = results;
        input.statistics = run.statistics;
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
        if (outcome.status == engines::SpeedReportStatus::Saved) {
            std::cerr << engines::kReportSavedLogLine << '\n';
            run.report = options.report;
        } else {
            std::cerr << outcome.message << '\n';
            if (exitCode == kExitClean) {
                exitCode = kExitFailed;
            }
        }
    }

    if (options.json) {
        std::cout << speedRunJson(run).dump() << '\n';
    } else {
        printSpeedTables(std::cout, run);
    }
    std::cout.flush();
    return exitCode;
}

} // namespace

void addSpeedCommand(CLI::App& app, ExitStatus& status) {
    auto options = std::make_shared<SpeedOptions>();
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
