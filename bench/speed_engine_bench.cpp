// Rates the speed engine measures on a device, for comparison with fio (speed_vs_fio.sh).
//
//   speed_engine_bench DEVICE [REPEAT]
//
// For each packet size: REPEAT direct-mode read and write passes (TimedPass, the same passes
// the test runs; each write puts back what the read found), then one full test for the range
// rates. Every byte of the device is left as it was. One line per figure:
//   packet BYTES TRANSFERS READ_MBps WRITE_MBps     (1 MB = 1,000,000 bytes)
//   range POSITIONS READ_MiBps WRITE_MiBps MIN_READ MIN_WRITE MAX_READ MAX_WRITE
//                                                   (averages, least and most over every MiB)

#include "engines/speed/range_statistics.h"
#include "engines/speed/speed_engine.h"
#include "storage/aligned_buffer.h"
#include "storage/raw_device.h"

#include <cstdio>
#include <cstdlib>
#include <string>

using namespace quilvorn;

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s DEVICE [REPEAT]\n", argv[0]);
        return 2;
    }
    const std::string device = argv[1];
    const int repeat = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
    auto raw = storage::RawDevice::open(device, storage::AccessMode::ReadOnly);
    if (!raw) {
        std::fprintf(stderr, "cannot open %s: %s\n", device.c_str(), raw.error().message().c_str());
        return 2;
    }
    const auto positions = static_cast<std::uint32_t>(raw->sizeBytes() / 1048576);

    engines::SpeedTestParams params;
    params.drive = device;
    params.direct = 1;
    const auto medium = engines::LookUpSpeedMedium(params);
    for (const auto& size : engines::kPacketSizes) {
        const std::uint32_t n = engines::TransfersPerPass(size.bytes);
        storage::AlignedBuffer buffer(std::size_t{n} * size.bytes);
        double readUs = 0;
        double writeUs = 0;
        for (int r = 0; r < repeat; ++r) {
            const auto read =
                engines::TimedPass(size.bytes, engines::PassDirection::Read, medium, buffer.span());
            const auto write = engines::TimedPass(size.bytes, engines::PassDirection::Write, medium,
                                                  buffer.span());
            if (read.status != engines::kPassOk || write.status != engines::kPassOk) {
                std::fprintf(stderr, "%s: pass failed, errno %d\n", size.reportName,
                             read.lastError != 0 ? read.lastError : write.lastError);
                return 1;
            }
            readUs += read.usPerTransfer;
            writeUs += write.usPerTransfer;
        }
        std::printf("packet %u %u %.2f %.2f\n", size.bytes, n,
                    engines::PacketRate(size.bytes, readUs / repeat),
                    engines::PacketRate(size.bytes, writeUs / repeat));
    }

    engines::PacketResults results{};
    params.packetResults = &results;
    params.rangeCount = positions;
    if (const auto code = engines::SpeedTestThread(params); code != 0) {
        std::fprintf(stderr, "speed test ended with code %u\n", code);
        return 1;
    }
    const auto stats =
        engines::ComputeRangeStatistics(params.rangeRead, params.rangeWrite, params.rangeCount);
    std::printf("range %u %.2f %.2f %.2f %.2f %.2f %.2f\n", positions, stats.avgRead,
                stats.avgWrite, stats.minRead, stats.minWrite, stats.maxRead, stats.maxWrite);
    return 0;
}
