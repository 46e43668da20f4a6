#pragma once

// The speed test worker: the data packet test (ten packet sizes, a timed read and write pass
// each, through "TMP.DAT" on the medium's file system or directly on the device) and then the
// full range test (every MiB of the device read and written back unchanged, timed; the last
// one as much of it as the medium holds).

#include "engines/speed/packet_sizes.h"
#include "storage/block_device.h"
#include "storage/mounts.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace quilvorn::engines {

// 1 = the user asked the speed test to stop. The page (or the CLI's Ctrl-C handler) sets it,
// the worker polls it at its check points, and the receiver of onDone clears it.
extern std::atomic<std::uint8_t> g_bStopSpeed;
static_assert(std::atomic<std::uint8_t>::is_always_lock_free, "set from a signal handler");

// Values of onProgress's `which`.
inline constexpr std::uint32_t kSpeedProgressPacket = 0; // packet results changed
inline constexpr std::uint32_t kSpeedProgressRange = 1;  // range arrays changed
// onDone code when the device cannot be opened for the full range test.
inline constexpr std::uint32_t kSpeedDoneCannotOpenDevice = 7;

// The places where the worker looks at g_bStopSpeed.
enum class SpeedCheckPoint {
    BeforePacketSize, // index = packet size
    BetweenPasses,    // index = packet size
    BeforeRangeRead,  // index = MiB position
    BeforeRangeWrite, // index = MiB position, read but not yet written back
};

// What the worker tells its receiver. onProgress and onDone are the page's two messages
// (WM_SPEED_PROGRESS, WM_SPEED_DONE): the worker calls them on its own thread and must not go
// on until the receiver has handled them, because the receiver reads the packet results and the
// range arrays in its handlers without a lock and the worker writes them only between calls.
// A receiver on another thread (a GUI adapter that hands the call to the window thread) must
// block the worker until the window thread has handled the event, and must also wake it when
// g_bStopSpeed is set, so that a window thread waiting for the worker to end after Stop never
// waits on a worker that waits on it: PostingSpeedSink (posting_speed_sink.h) does both. A
// worker woken that way writes nothing that the pending message's handler reads: its next step
// is a stop check.
class SpeedSink {
public:
    virtual ~SpeedSink() = default;

    // which = kSpeedProgressPacket after a packet size (status 0); kSpeedProgressRange after a
    // MiB position (status = the write's success value, 1), from onRangePosition.
    virtual void onProgress(std::uint32_t status, std::uint32_t which) = 0;
    // Once, when the test ends for whatever reason: 0 finished or stopped;
    // kSpeedDoneCannotOpenDevice; ENOMEDIUM when the medium went away under a transfer (a card
    // pulled from its reader); otherwise the errno of the open or transfer that failed (EIO for
    // one that moved less than it asked for).
    virtual void onDone(std::uint32_t code) = 0;
    // After each MiB position of the full range test, with what it measured: the position
    // (from 0) and its read and write rate (MB/s). By default the plain range message.
    virtual void onRangePosition(std::uint32_t status, std::uint32_t position, double readRate,
                                 double writeRate) {
        (void)position;
        (void)readRate;
        (void)writeRate;
        onProgress(status, kSpeedProgressRange);
    }
    // Just before each look at g_bStopSpeed. Not one of the page's messages: receivers need not
    // block or do anything here; tests use it to stop at a chosen place.
    virtual void onCheckPoint(SpeedCheckPoint where, std::uint32_t index) {
        (void)where;
        (void)index;
    }
};

enum class PassDirection { Write = 0, Read = 1 };

// Where a test that failed was when it failed, for the message that names the phase.
struct SpeedFailurePlace {
    enum class Phase {
        None,      // no failure, or one before any transfer (a refused start)
        Packet,    // the data packet test: packetIndex and direction
        RangeOpen, // opening the medium for the full range test
        Range,     // the full range test: positionMiB and direction
        // File mode: the file system of the test file does not let transfers bypass the page
        // cache (it refused O_DIRECT), so its rates would not be the medium's. Nothing timed.
        PacketCached,
    };
    Phase phase = Phase::None;
    std::uint32_t packetIndex = 0; // into kPacketSizes
    std::uint32_t positionMiB = 0;
    PassDirection direction = PassDirection::Read;
};

// The end of a test that the watch on a card that stops answering stopped (stall_watch.h).
inline constexpr const char* kSpeedCardSilentEnd = "Test stopped: the card did not answer.";

// "in the data packet test, 4M Bytes read", "in the full range test at 12 MiB, write",
// "opening the medium for the full range test"; for PacketCached why file mode cannot measure
// there; empty for Phase::None.
std::string DescribeSpeedFailurePlace(const SpeedFailurePlace& place);

// What an onDone code above 1 means, in plain words: "Input/output error", "No medium found";
// for kSpeedDoneCannotOpenDevice that the medium could not be opened.
std::string DescribeSpeedDoneCode(std::uint32_t code);

// The block handed to the worker. The receiver owns it; it outlives the worker and is reused
// for every test.
struct SpeedTestParams {
    std::string drive; // whole-disk device path, for example /dev/sdb
    // Opens the medium for the direct-mode passes and the full range test; empty: the device at
    // drive (storage::RawDeviceOpener). drive still names the medium whose mounted file systems
    // hold the test file and must be unmounted before raw writes (else the test ends EBUSY).
    storage::DeviceOpener openDevice;
    std::uint8_t direct = 0;                // 1 = direct mode, 0 = file mode
    PacketResults* packetResults = nullptr; // zeroed by the receiver before each start
    SpeedSink* sink = nullptr;
    std::uint8_t range = 1;       // 1 = run the full range test after the packet test
    std::uint32_t rangeCount = 0; // MiB positions to test: RangePositions(rangeBytes)
    // The bytes the full range test covers: the size the medium advertises. Its last position
    // holds what is left of it, which may be less than a MiB. 0: rangeCount whole MiB.
    std::uint64_t rangeBytes = 0;
    // Read and write rate per MiB position (MB/s, 1 MB = 1,000,000 bytes). Replaced by rangeCount
    // zeros at the start of each full range test; left in place by a test that ends before it.
    std::vector<double> rangeRead;
    std::vector<double> rangeWrite;
    // Set by the worker before onDone when the test failed; cleared at each start.
    SpeedFailurePlace failedAt;
    // Set by the worker at the start: how many of the largest packet sizes it skips because
    // one pass of them would not fit on the medium (their rates stay 0; each still gets its
    // onProgress), and the medium's size in bytes (0 when it could not be asked).
    std::uint32_t packetSizesSkipped = 0;
    std::uint64_t mediumBytes = 0;
    // When set, counts every transfer that completed, for a watch on a card that stops
    // answering (engines/stall_watch.h).
    std::atomic<std::uint64_t>* transfersDone = nullptr;
};

// TimedPass results.
inline constexpr int kPassOk = 0;
inline constexpr int kPassReadFailed = 2;
inline constexpr int kPassWriteFailed = 4;
inline constexpr int kPassCannotOpen = 7;

struct TimedPassResult {
    int status = kPassOk;
    // File mode: the test file could not be opened for direct transfers; the pass ended with
    // kPassWriteFailed or kPassReadFailed and EOPNOTSUPP before it timed anything.
    bool cached = false;
    int lastError = 0;            // errno of the failed open or transfer
    double usPerTransfer = 0.0;   // measured time / transfers, never 0; also set on failure
    bool createdTestFile = false; // file mode: this pass created "TMP.DAT"
};

// The medium as one test uses it, looked up once when the test starts.
struct SpeedMedium {
    bool direct = false;
    storage::DeviceOpener openDevice;                // never empty
    std::vector<storage::MountedFilesystem> mounted; // the medium's file systems at the start
    std::filesystem::path testFile; // file mode: "TMP.DAT" on the first of them; empty: none
    std::atomic<std::uint64_t>* transfersDone = nullptr; // SpeedTestParams::transfersDone
};
SpeedMedium LookUpSpeedMedium(const SpeedTestParams& params, const storage::MountRoots& roots = {});

// One timed read or write pass of one packet size, TransfersPerPass(packetBytes) transfers from
// offset 0. File mode: "TMP.DAT" in the medium's mounted file system, created by the write pass
// (never an existing file) and deleted after a successful read pass; the buffer needs
// packetBytes. Direct mode: the device itself; the buffer needs TransfersPerPass x packetBytes,
// the read pass keeps every chunk there and the write pass writes the same chunks back to the
// same places. Every transfer is checked; the pass ends at the first that fails or moves less.
// The buffer must be aligned for O_DIRECT (storage::AlignedBuffer).
TimedPassResult TimedPass(std::uint32_t packetBytes, PassDirection direction,
                          const SpeedMedium& medium, std::span<std::byte> buffer);

// MB/s (1 MB = 1,000,000 bytes) of a packet pass.
double PacketRate(std::uint32_t packetBytes, double usPerTransfer);
// MB/s (1 MB = 1,000,000 bytes, the packets' unit) of bytes (one MiB unless the medium's last
// position is shorter) moved in elapsedUs.
double RangeRate(double elapsedUs, std::uint64_t bytes = 1048576);
// The full range test's positions on a medium of advertisedBytes: one per MiB, the last one
// partial when the size is no whole number of MiB.
std::uint32_t RangePositions(std::uint64_t advertisedBytes);

// The full range test's extent on a medium, the same for every front end: the bytes the kernel
// says the device holds (every one of them can be addressed, also those past its last whole
// cylinder) and RangePositions of them. Nothing (0 bytes) when the size cannot be asked.
struct SpeedRange {
    std::uint64_t bytes = 0;
    std::uint32_t positions = 0;
};
SpeedRange SpeedRangeOf(const std::string& device);
// Puts range into params (rangeBytes, rangeCount).
void SetSpeedRange(SpeedTestParams& params, const SpeedRange& range);

// Bytes one pass of a packet size moves: the packet times TransfersPerPass.
constexpr std::uint64_t PassBytes(std::uint32_t packetBytes) {
    return std::uint64_t{TransfersPerPass(packetBytes)} * packetBytes;
}
// How many of the largest packet sizes do not fit on a medium of mediumBytes (0: unknown).
std::uint32_t PacketSizesTooLarge(std::uint64_t mediumBytes);

// The worker's entry routine: runs the whole test and returns the code it gave onDone. The
// medium is claimed for the whole test (storage/medium_claim.h): a medium that another run
// claimed ends the test with EBUSY before anything is touched. In direct mode the medium is
// opened for writing once, at the start, and held (exclusively) until the end; in file mode
// the full range test opens it so once the packet test is done.
std::uint32_t SpeedTestThread(SpeedTestParams& params);

} // namespace quilvorn::engines
