// Loads a 4 MiB window of a memory-backed medium (an image file in /dev/shm) into the hex
// view the way the Inspect page reads it (pieces of 512 KiB through the storage layer), paints
// it, then scrolls it from the first row to the last, painting every step. Prints the times
// and the memory the view holds beside the window's size, and, when hexdump is installed, the
// time hexdump -C takes to turn the same window into text.
//
//   inspect_view_bench [--rows-per-step N] [--file IMAGE]
//
// Without --file a 64 MiB image is made in /dev/shm and removed afterwards; the window starts
// at 16 MiB. A step scrolls a page of the view unless --rows-per-step says otherwise. Runs on
// the offscreen platform unless QT_QPA_PLATFORM names another.

#include "gui/pages/inspect/piece_transfer.h"
#include "gui/widgets/hex_view/hex_view.h"
#include "storage/aligned_buffer.h"
#include "storage/raw_device.h"

#include <QApplication>
#include <QProcess>
#include <QScrollBar>
#include <QStandardPaths>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using namespace quilvorn;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kMiB = 1048576;
constexpr std::uint64_t kWindowBytes = 4 * kMiB;
constexpr std::uint64_t kWindowBase = 16 * kMiB;
constexpr std::uint64_t kImageBytes = 64 * kMiB;

double MsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

std::uint64_t ResidentBytes() {
    std::ifstream statm("/proc/self/statm");
    std::uint64_t size = 0;
    std::uint64_t resident = 0;
    statm >> size >> resident;
    return resident * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

bool MakeImage(const std::string& path) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    std::vector<char> chunk(kMiB);
    for (std::uint64_t mb = 0; mb < kImageBytes / kMiB && out; ++mb) {
        for (std::size_t i = 0; i < chunk.size(); ++i) {
            chunk[i] = static_cast<char>((i * 31 + mb) & 0xFF);
        }
        out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    }
    return static_cast<bool>(out);
}

int Usage() {
    std::fprintf(stderr, "usage: inspect_view_bench [--rows-per-step N] [--file IMAGE]\n");
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    QApplication app(argc, argv);

    std::uint64_t rowsPerStep = 0;
    std::string image;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--rows-per-step" && i + 1 < argc) {
            rowsPerStep = std::strtoull(argv[++i], nullptr, 10);
        } else if (arg == "--file" && i + 1 < argc) {
            image = argv[++i];
        } else {
            return Usage();
        }
    }
    const bool ownImage = image.empty();
    if (ownImage) {
        image = "/dev/shm/quilvorn-inspect-bench-" + std::to_string(::getpid()) + ".img";
        if (!MakeImage(image)) {
            std::fprintf(stderr, "cannot make %s\n", image.c_str());
            return 1;
        }
    }

    // The view at the size it has on the page (306 x 132 dialog units of an 8-point font).
    gui::HexView view;
    view.resize(612, 264);
    view.show();
    QCoreApplication::processEvents();
    const std::uint64_t residentBefore = ResidentBytes();

    // Load and first paint: open, read the pieces, take the copy, paint.
    const auto start = Clock::now();
    auto device = storage::RawDevice::open(image, storage::AccessMode::ReadOnly);
    if (!device) {
        std::fprintf(stderr, "%s: %s\n", image.c_str(), device.error().message().c_str());
        return 1;
    }
    double readMs = 0;
    double loadMs = 0;
    {
        storage::AlignedBuffer buffer(kWindowBytes);
        const bool read = gui::TransferInPieces(
            kWindowBytes, [](int) {},
            [&](std::uint64_t offset, std::size_t length) {
                const auto moved =
                    device->readAt(kWindowBase + offset, buffer.span().subspan(offset, length));
                return moved && *moved == length;
            });
        if (!read) {
            std::fprintf(stderr, "%s: the window could not be read\n", image.c_str());
            return 1;
        }
        readMs = MsSince(start);
        view.load(buffer.span(), false);
        loadMs = MsSince(start) - readMs;
    }
    view.viewport()->repaint();
    const double firstMs = MsSince(start);
    const std::uint64_t residentAfter = ResidentBytes();

    // Scrolling from the first row to the last.
    QScrollBar* bar = view.verticalScrollBar();
    const int step = rowsPerStep != 0 ? static_cast<int>(rowsPerStep) : bar->pageStep();
    std::vector<double> steps;
    for (int value = bar->minimum() + step; bar->value() < bar->maximum(); value += step) {
        const auto t = Clock::now();
        bar->setValue(std::min(value, bar->maximum()));
        view.viewport()->repaint();
        steps.push_back(MsSince(t));
    }
    std::vector<double> sorted = steps;
    std::sort(sorted.begin(), sorted.end());
    double sum = 0;
    for (const double ms : steps) {
        sum += ms;
    }
    const auto at = [&](double share) {
        return sorted.empty() ? 0.0
                              : sorted[std::min(sorted.size() - 1,
                                                static_cast<std::size_t>(share * sorted.size()))];
    };

    const double window = static_cast<double>(kWindowBytes);
    std::printf("window: %llu bytes, %llu rows; view %dx%d px, %d rows a page\n",
                static_cast<unsigned long long>(kWindowBytes),
                static_cast<unsigned long long>(view.layout().rowCount()), view.viewport()->width(),
                view.viewport()->height(), bar->pageStep());
    std::printf("load and first paint: %.1f ms (read %.1f ms, copy %.1f ms, paint %.1f ms)"
                "  [goal: under 150 ms]\n",
                firstMs, readMs, loadMs, firstMs - readMs - loadMs);
    std::printf("scroll: %zu steps of %d rows, mean %.2f ms, median %.2f ms, 99th %.2f ms, "
                "slowest %.2f ms  [goal: every step under 16 ms]\n",
                steps.size(), step, steps.empty() ? 0.0 : sum / static_cast<double>(steps.size()),
                at(0.5), at(0.99), sorted.empty() ? 0.0 : sorted.back());
    std::printf("memory: view holds %llu bytes (%.2f x the window); resident grew by %.2f MiB "
                "(%.2f x)  [goal: under 3 x]\n",
                static_cast<unsigned long long>(view.model().memoryBytes()),
                static_cast<double>(view.model().memoryBytes()) / window,
                static_cast<double>(residentAfter - std::min(residentAfter, residentBefore)) /
                    static_cast<double>(kMiB),
                static_cast<double>(residentAfter - std::min(residentAfter, residentBefore)) /
                    window);

    // A peer: hexdump turning the same 4 MiB into text (every row, where the view paints a page).
    const QString hexdump = QStandardPaths::findExecutable(QStringLiteral("hexdump"));
    if (!hexdump.isEmpty()) {
        QProcess peer;
        peer.setStandardOutputFile(QProcess::nullDevice());
        const auto t = Clock::now();
        peer.start(hexdump, {QStringLiteral("-C"), QStringLiteral("-s"),
                             QString::number(kWindowBase), QStringLiteral("-n"),
                             QString::number(kWindowBytes), QString::fromStdString(image)});
        const bool done = peer.waitForFinished(60000) && peer.exitCode() == 0;
        std::printf("peer: hexdump -C of the same window: %.1f ms%s\n", MsSince(t),
                    done ? "" : " (failed)");
    }

    if (ownImage) {
        std::remove(image.c_str());
    }
    return 0;
}
