// Runs one pass of the diagnosis engine over a device and prints its throughput, for
// diag_vs_fio.sh to set beside fio's on the same device.
//
//   diag_bench DEVICE write|read sector|block [FILL|stamped]
//   diag_bench DEVICE handoff
//
// The read pass verifies against FILL (default 0xA5), or the stamps of run 1 with "stamped", so
// run the write pass first. Prints "<bytes> <seconds> <MiB/s> <errors>" on one line.
//
// "handoff" sets the stamps beside the fill without the engine: it makes 4 MiB of stamps and
// of a memset in memory, then writes the whole device in 4 MiB transfers from one buffer that
// is left as it is, rewritten by memset before each transfer, or given new stamps before each
// transfer, and prints MiB/s for each.
//
// Figures on a 3 GiB loop device over a file in /dev/shm, release build, a shared 2-core
// virtual machine with a load of about 2 from other work; the stamped pass beside 0xA5 by
// sectors, one run of each in turn, the median of the pair by pair ratios of 11 to 15 pairs
// (program's own MiB/s):
//
//   stamps made and checked        write   read       (write / read MiB/s, median)
//   per sector, SplitMix64 words   0.48    0.51       2791 / 2249 against 5822 / 4325
//   block XOR key, vectors         0.81    1.05-1.16  4537 / 4537 against 5496 / 4086
//   the same, by blocks            0.81    0.91
//
// Reading keeps up: sectors that are exactly their own stamps pass at the speed of memcmp,
// and only the others are classified. Writing falls short of 0.9 on this machine, and not for
// want of generator speed: in memory the stamps are made at 73-78 GB/s, faster than memset
// (38-95 GB/s), and the next run's stamps are made on a helper thread while the current one
// is written, so the writer never waits for them. What costs is new bytes in every transfer:
// the constant pattern writes one buffer that never changes and stays in every cache, while
// the loop device's copy (on a kernel thread, often on the other core) must fetch each
// transfer's fresh stamps from the core that made them. "handoff" shows it: same buffer 4282
// to 5692 MiB/s, memset before each transfer 3721-4046 (0.65-0.87), new stamps before each
// 2751-3645. At a load of 1.7 the write ratio was 0.89 (11 pairs). On a card, a thousand
// times slower than this, the pattern costs nothing.

#include "engines/diag/diag_job.h"
#include "engines/diag/stamp_verify.h"
#include "storage/aligned_buffer.h"
#include "storage/raw_device.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

namespace {

using namespace quilvorn;

class CountingSink final : public engines::DiagSink {
public:
    void onError(const engines::DiagErrorInfo& error) override {
        if (errors++ == 0) {
            std::fprintf(stderr, "first error at sector %llu: %s\n",
                         static_cast<unsigned long long>(error.sector), error.message.c_str());
        }
    }
    void onFinished() override {}
    void onAborted() override {}
    void onMediumRemoved() override { std::fprintf(stderr, "the medium went away\n"); }
    unsigned long errors = 0;
};

int usage() {
    std::fprintf(stderr, "usage: diag_bench DEVICE write|read sector|block [FILL|stamped]\n"
                         "       diag_bench DEVICE handoff\n");
    return 2;
}

double secondsOf(const std::function<void()>& work) {
    const auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// What making the bytes of each transfer costs, in memory and on the way to the device.
int handoff(storage::RawDevice& device) {
    constexpr std::size_t kTransfer = 4u << 20;
    constexpr int kRounds = 256; // 1 GiB in memory
    storage::AlignedBuffer buffer(kTransfer);
    const double stampSeconds = secondsOf([&] {
        for (int i = 0; i < kRounds; ++i) {
            engines::FillSurfaceStamps(buffer.span(), std::uint64_t{kTransfer} * i, 1);
        }
    });
    const std::size_t own = engines::SurfaceStampPattern().ownPrefix(
        buffer.span(), std::uint64_t{kTransfer} * (kRounds - 1), 1);
    const double memsetSeconds = secondsOf([&] {
        for (int i = 0; i < kRounds; ++i) {
            std::memset(buffer.data(), 0xA5 ^ (i & 1), kTransfer);
        }
    });
    const double mib = kTransfer * double{kRounds} / 1048576.0;
    std::printf("in memory: stamps %.0f MiB/s, memset %.0f MiB/s%s\n", mib / stampSeconds,
                mib / memsetSeconds, own == kTransfer ? "" : " (stamps wrong!)");

    const std::uint64_t transfers = device.sizeBytes() / kTransfer;
    const char* ways[] = {"same buffer", "memset before each", "stamps before each"};
    for (int way = 0; way < 3; ++way) {
        std::memset(buffer.data(), 0xA5, kTransfer);
        bool failed = false;
        const double seconds = secondsOf([&] {
            for (std::uint64_t t = 0; t < transfers && !failed; ++t) {
                if (way == 1) {
                    std::memset(buffer.data(), 0xA5, kTransfer);
                } else if (way == 2) {
                    engines::FillSurfaceStamps(buffer.span(), t * kTransfer, 1);
                }
                auto moved = device.writeAt(t * kTransfer, buffer.span());
                failed = !moved || *moved != kTransfer;
            }
        });
        if (failed) {
            std::fprintf(stderr, "a write failed\n");
            return 1;
        }
        std::printf("to the device, %s: %.0f MiB/s\n", ways[way],
                    transfers * (kTransfer / 1048576.0) / seconds);
    }
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[2]) == "handoff") {
        auto device = storage::RawDevice::open(argv[1], storage::AccessMode::ReadWrite);
        if (!device) {
            std::fprintf(stderr, "%s: %s\n", argv[1], device.error().message().c_str());
            return 1;
        }
        return handoff(*device);
    }
    if (argc < 4 || argc > 5) {
        return usage();
    }
    const std::string pass = argv[2];
    const std::string unit = argv[3];
    if ((pass != "write" && pass != "read") || (unit != "sector" && unit != "block")) {
        return usage();
    }
    // "stamped": every sector its own address and run 1, so a read pass checks a write pass's.
    const bool stamped = argc == 5 && std::string(argv[4]) == "stamped";
    const auto fill =
        static_cast<std::uint8_t>(argc == 5 && !stamped ? std::strtoul(argv[4], nullptr, 0) : 0xA5);

    auto device = storage::RawDevice::open(argv[1], storage::AccessMode::ReadWrite);
    if (!device) {
        std::fprintf(stderr, "%s: %s\n", argv[1], device.error().message().c_str());
        return 1;
    }
    engines::TestOptions options;
    options.QuickTest = unit == "block" ? 1 : 0;
    options.StopAtError = 0;
    options.ErrLimit = 100;

    engines::DiagJob job;
    job.sectorSize = device->sectorSize();
    job.blockSize = 63 * device->sectorSize(); // the geometry's track when the driver has none
    job.totalSectors = device->sizeBytes() / job.sectorSize;
    job.totalBlocks = device->sizeBytes() / job.blockSize;
    job.hDevice = &*device;
    job.passes[0] = {pass == "write" ? engines::PASS_WRITE : engines::PASS_READ, fill, stamped};
    job.stampRun = 1;
    job.passCount = 1;
    job.cycles = 1;
    job.pOptions = &options;
    job.cyclePauseMs = 0;
    if (const char* transfer = std::getenv("DIAG_BENCH_TRANSFER_BYTES")) {
        job.maxTransferBytes = static_cast<std::uint32_t>(std::strtoul(transfer, nullptr, 0));
    }

    CountingSink sink;
    const auto start = std::chrono::steady_clock::now();
    engines::DiagThreadProc(job, sink);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const std::uint64_t bytes = options.QuickTest == 1 ? job.totalBlocks * job.blockSize
                                                       : job.totalSectors * job.sectorSize;
    std::printf("%llu %.6f %.1f %lu\n", static_cast<unsigned long long>(bytes), seconds,
                static_cast<double>(bytes) / 1048576.0 / seconds, sink.errors);
    return sink.errors == 0 ? 0 : 1;
}
