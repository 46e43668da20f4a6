#pragma once

// Small transfers: random 4 KiB reads and writes at queue depth 1 over a region at the start
// of the card (1 GiB, or the card if smaller), as the application classes are rated, and a
// sequential write over the same region. Nothing on the card changes: every write puts back
// the bytes that were there, read just before (a batch of places is read, then written back
// in the same order and timed). Rewriting the same bytes needs no journal: whatever moment the
// run is cut at, a place holds what it held. A place that cannot be read is not written.
// Where the device takes more than one transfer at a time, the random reads and writes are
// timed again at a deeper queue (queue_depth_run.h), the same way.
//
//   IopsParams params; params.device = &device; params.stop = &stop; ...
//   std::thread worker([&] { report = RunIopsCheck(params); });

#include "engines/promise/promise_run.h"
#include "storage/block_device.h"

#include <atomic>
#include <cstdint>
#include <string>

namespace quilvorn::engines {

inline constexpr std::uint64_t kIopsRegionBytes = 1ull << 30;
inline constexpr std::size_t kIopsTransferBytes = 4096;
// The deeper queue measured where the device takes that many transfers at once (or fewer, when
// it takes fewer).
inline constexpr unsigned kDeepQueue = 32;

struct IopsParams {
    storage::BlockDevice* device = nullptr; // open for reading and writing
    std::uint64_t regionBytes = kIopsRegionBytes;
    double secondsPerKind = 10; // random reads, then random writes, each this long
    std::uint64_t sequentialBytes = 256ull << 20; // of the sequential write (at most the region)
    std::uint64_t seed = 0; // of the random places; 0: one of the clock's (the report has it)
    // Above 1: the random transfers are also timed with this many in flight. The device then
    // gets transfers from that many threads at once (a RawDevice takes them).
    unsigned queueDepth = 1;
    const std::atomic<int>* stop = nullptr;
    PromiseProgress* progress = nullptr;
};

struct IopsReport {
    PromiseEnd end = PromiseEnd::Failed;
    std::string error;
    std::uint64_t seed = 0;
    std::uint64_t regionBytes = 0;

    std::uint64_t reads = 0; // random reads timed
    double readSeconds = 0;
    std::uint64_t writes = 0; // random writes timed
    double writeSeconds = 0;
    std::uint64_t unreadablePlaces = 0; // skipped: not written either
    std::uint64_t sequentialBytes = 0;
    double sequentialSeconds = 0;

    unsigned queueDepth = 0; // of the deeper queue measured; 0: none (or not reached)
    std::uint64_t deepReads = 0;
    double deepReadSeconds = 0;
    std::uint64_t deepWrites = 0;
    double deepWriteSeconds = 0;

    [[nodiscard]] double readIops() const { return readSeconds > 0 ? reads / readSeconds : 0; }
    [[nodiscard]] double writeIops() const { return writeSeconds > 0 ? writes / writeSeconds : 0; }
    [[nodiscard]] double deepReadIops() const {
        return deepReadSeconds > 0 ? deepReads / deepReadSeconds : 0;
    }
    [[nodiscard]] double deepWriteIops() const {
        return deepWriteSeconds > 0 ? deepWrites / deepWriteSeconds : 0;
    }
    [[nodiscard]] double sequentialRate() const { // MB/s
        return sequentialSeconds > 0 ? sequentialBytes / sequentialSeconds / 1e6 : 0;
    }
};

IopsReport RunIopsCheck(const IopsParams& params);

} // namespace quilvorn::engines
