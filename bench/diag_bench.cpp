// Runs one pass of the diagnosis engine over a device and prints its throughput, for
// diag_vs_fio.sh to set beside fio's on the same device.
//
//   diag_bench DEVICE write|read sector|block [FILL|stamped]
//
// The read pass verifies against FILL (default 0xA5), or the stamps of run 1 with "stamped", so
// run the write pass first. Prints "<bytes> <seconds> <MiB/s> <errors>" on one line.
//
// The stamped pattern beside 0xA5, by sectors, on a 1 GiB loop device in /dev/shm (release
// build, shared 2-core machine; whole-process wall time, median of 7 runs in turn, stamped
// over 0xA5): write 1.44 (min 0.97, max 2.41), read 1.89 (min 1.50, max 3.47). Single runs:
// write 1633 against 2171 MiB/s, read 929-1140 against 1845-2048 MiB/s. The stamps cost
// about 0.5 ns a byte to make and check: far beyond any card, but on memory the constant
// pattern is still about half again as fast.

#include "engines/diag/diag_job.h"
#include "storage/raw_device.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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
    std::fprintf(stderr, "usage: diag_bench DEVICE write|read sector|block [FILL|stamped]\n");
    return 2;
}

} // namespace

int main(int argc, char** argv) {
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
