#include "engines/speed/speed_engine.h"

#include "engines/speed/speed_test_file.h"
#include "storage/aligned_buffer.h"
#include "storage/medium_presence.h"
#include "storage/raw_device.h"
#include "storage/unbuffered_file.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <unistd.h>

namespace quilvorn::engines {

std::atomic<std::uint8_t> g_bStopSpeed{0};

namespace {

constexpr std::uint32_t kRangeBlockBytes = 1048576;

using Clock = std::chrono::steady_clock;

// Microseconds between two readings of the clock, at least 1, so that no rate divides by 0.
double elapsedUs(Clock::time_point t0, Clock::time_point t1) {
    return std::max(std::chrono::duration<double, std::micro>(t1 - t0).count(), 1.0);
}

bool stopRequested(SpeedSink* sink, SpeedCheckPoint where, std::uint32_t index) {
    if (sink != nullptr) {
        sink->onCheckPoint(where, index);
    }
    return g_bStopSpeed.load() != 0;
}

// "TMP.DAT" while this test has it on the medium; removed on every way out.
class OwnedTestFile {
public:
    OwnedTestFile() = default;
    OwnedTestFile(const OwnedTestFile&) = delete;
    OwnedTestFile& operator=(const OwnedTestFile&) = delete;
    ~OwnedTestFile() { remove(); }

    void created(const std::filesystem::path& path) {
        m_path = path;
        m_owned = !m_path.empty();
    }
    void deletedByReadPass() { m_owned = false; }
    void remove() {
        if (m_owned) {
            ::unlink(m_path.c_str());
            m_owned = false;
        }
    }

private:
    std::filesystem::path m_path;
    bool m_owned = false;
};

// Content of the file-mode buffer: not significant, but not all zeros either, so that a
// controller that compresses or skips blank data is measured on real work.
void fillTestPattern(std::span<std::byte> buffer) {
    std::uint32_t x = 0x2545F491u;
    for (auto& b : buffer) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<std::byte>(x);
    }
}

// Runs the data packet test. Returns the onDone code when the test ends here (stopped: 0,
// failed: the errno), nothing when the range test may follow.
std::optional<std::uint32_t> runPacketTest(SpeedTestParams& params, const SpeedMedium& medium,
                                           OwnedTestFile& testFile) {
    SpeedSink* sink = params.sink;
    const bool direct = medium.direct;
    for (std::uint32_t i = 0; i < kPacketSizeCount; ++i) {
        const std::uint32_t s = kPacketSizes[i].bytes;
        if (stopRequested(sink, SpeedCheckPoint::BeforePacketSize, i)) {
            return 0;
        }
        storage::AlignedBuffer buffer(direct ? std::size_t{TransfersPerPass(s)} * s : s);
        double* results = params.packetResults != nullptr ? params.packetResults->data() : nullptr;
        auto record = [&](std::size_t index, const TimedPassResult& pass) {
            if (results != nullptr) {
                // A failed pass measured nothing: its rate stays 0.
                results[index] = pass.status == kPassOk ? PacketRate(s, pass.usPerTransfer) : 0.0;
            }
        };
        auto failure = [](const TimedPassResult& pass) -> std::uint32_t {
            return static_cast<std::uint32_t>(pass.lastError != 0 ? pass.lastError : EIO);
        };

        if (direct) {
            // Read first: the write pass puts back exactly what the read pass found.
            const auto read = TimedPass(s, PassDirection::Read, medium, buffer.span());
            record(2 * i, read);
            if (read.status != kPassOk) {
                return failure(read);
            }
            if (stopRequested(sink, SpeedCheckPoint::BetweenPasses, i)) {
                return 0;
            }
            const auto write = TimedPass(s, PassDirection::Write, medium, buffer.span());
            record(2 * i + 1, write);
            if (write.status != kPassOk) {
                return failure(write);
            }
        } else {
            // Write first: it creates the data that the read pass reads.
            fillTestPattern(buffer.span());
            const auto write = TimedPass(s, PassDirection::Write, medium, buffer.span());
            if (write.createdTestFile) {
                testFile.created(medium.testFile);
            }
            record(2 * i + 1, write);
            if (write.status != kPassOk) {
                return failure(write);
            }
            const auto read = TimedPass(s, PassDirection::Read, medium, buffer.span());
            record(2 * i, read);
            if (read.status != kPassOk) {
                return failure(read);
            }
            testFile.deletedByReadPass();
        }
        if (sink != nullptr) {
            sink->onProgress(0, kSpeedProgressPacket);
        }
    }
    return std::nullopt;
}

// The onDone code of a transfer on the device that failed with code (0: it moved less than
// asked): ENOMEDIUM when the medium has gone from under the test, else the transfer's own errno
// (EIO for a short one).
std::uint32_t transferFailure(storage::BlockDevice& device, int code) {
    if (storage::MediumWentAway(device, code)) {
        return ENOMEDIUM;
    }
    return static_cast<std::uint32_t>(code != 0 ? code : EIO);
}

// Reads every whole MiB of the device and writes it straight back. Returns the onDone code.
std::uint32_t runRangeTest(SpeedTestParams& params, const SpeedMedium& medium) {
    SpeedSink* sink = params.sink;
    auto device = medium.openDevice(storage::AccessMode::ReadWrite);
    if (!device) {
        return kSpeedDoneCannotOpenDevice;
    }
    params.rangeRead.assign(params.rangeCount, 0.0);
    params.rangeWrite.assign(params.rangeCount, 0.0);
    storage::AlignedBuffer buffer(kRangeBlockBytes);

    for (std::uint32_t p = 0; p < params.rangeCount; ++p) {
        if (stopRequested(sink, SpeedCheckPoint::BeforeRangeRead, p)) {
            return 0;
        }
        const std::uint64_t offset = std::uint64_t{p} * kRangeBlockBytes;
        auto t0 = Clock::now();
        const auto read = (*device)->readAt(offset, buffer.span());
        auto t1 = Clock::now();
        if (!read) {
            return transferFailure(**device, read.error().code);
        }
        if (*read != kRangeBlockBytes) {
            // The medium ended early: writing the whole block back would put stale bytes there.
            return transferFailure(**device, 0);
        }
        const double readRate = RangeRate(elapsedUs(t0, t1));
        // A position stopped before its write-back is not done: both its rates stay 0.
        if (stopRequested(sink, SpeedCheckPoint::BeforeRangeWrite, p)) {
            return 0;
        }
        params.rangeRead[p] = readRate;
        t0 = Clock::now();
        const auto written = (*device)->writeAt(offset, buffer.span());
        t1 = Clock::now();
        if (!written || *written != kRangeBlockBytes) {
            return transferFailure(**device, written ? 0 : written.error().code);
        }
        params.rangeWrite[p] = RangeRate(elapsedUs(t0, t1));
        if (sink != nullptr) {
            sink->onProgress(1, kSpeedProgressRange);
        }
    }
    return 0;
}

} // namespace

double PacketRate(std::uint32_t packetBytes, double usPerTransfer) {
    // Bytes per microsecond are MB/s with 1 MB = 1,000,000 bytes.
    return static_cast<double>(packetBytes) / std::max(usPerTransfer, 1e-3);
}

double RangeRate(double elapsedUs) {
    // One MiB in elapsedUs microseconds, in MiB/s.
    return 1e6 / std::max(elapsedUs, 1e-3);
}

SpeedMedium LookUpSpeedMedium(const SpeedTestParams& params, const storage::MountRoots& roots) {
    SpeedMedium medium;
    medium.direct = params.direct != 0;
    medium.openDevice =
        params.openDevice ? params.openDevice : storage::RawDeviceOpener(params.drive);
    medium.mounted = storage::MountedFilesystemsOf(params.drive, roots);
    if (!medium.direct) {
        medium.testFile = SpeedTestFileIn(medium.mounted);
    }
    return medium;
}

TimedPassResult TimedPass(std::uint32_t packetBytes, PassDirection direction,
                          const SpeedMedium& medium, std::span<std::byte> buffer) {
    TimedPassResult result;
    const bool read = direction == PassDirection::Read;
    const bool direct = medium.direct;
    const int failed = read ? kPassReadFailed : kPassWriteFailed;
    const std::uint32_t n = TransfersPerPass(packetBytes);
    if (packetBytes == 0 || buffer.size() < (direct ? std::size_t{n} * packetBytes : packetBytes)) {
        result.status = failed;
        result.lastError = EINVAL;
        return result;
    }

    int error = 0;
    {
        storage::Result<std::unique_ptr<storage::BlockDevice>> device =
            storage::fail(ENOENT, storage::IoOp::Open);
        if (direct) {
            device = medium.openDevice(read ? storage::AccessMode::ReadOnly
                                            : storage::AccessMode::ReadWrite);
        } else if (!medium.testFile.empty()) {
            auto file = storage::UnbufferedFile::open(medium.testFile,
                                                      read ? storage::FileAccess::ReadExisting
                                                           : storage::FileAccess::CreateNew);
            if (file) {
                result.createdTestFile = !read;
                device = std::make_unique<storage::UnbufferedFile>(std::move(*file));
            } else {
                device = tl::unexpected(file.error());
            }
        }
        if (!device) {
            result.status = kPassCannotOpen;
            result.lastError = device.error().code;
            return result;
        }

        const auto t0 = Clock::now();
        for (std::uint32_t k = 0; k < n; ++k) {
            const std::uint64_t offset = std::uint64_t{k} * packetBytes;
            const auto chunk = buffer.subspan(direct ? offset : 0, packetBytes);
            const auto moved =
                read ? (*device)->readAt(offset, chunk) : (*device)->writeAt(offset, chunk);
            if (!moved || *moved != packetBytes) {
                const int code = moved ? 0 : moved.error().code;
                // In direct mode the device is the medium: a pulled card is said as such.
                error = direct ? static_cast<int>(transferFailure(**device, code))
                               : (code != 0 ? code : EIO);
                break;
            }
        }
        const auto t1 = Clock::now();
        result.usPerTransfer = elapsedUs(t0, t1) / n;
    } // closes the file or device

    if (error != 0) {
        result.status = failed;
        result.lastError = error;
        return result;
    }
    if (!direct && read) {
        ::unlink(medium.testFile.c_str());
    }
    return result;
}

std::uint32_t SpeedTestThread(SpeedTestParams& params) {
    std::uint32_t code = 0;
    {
        const SpeedMedium medium = LookUpSpeedMedium(params);
        OwnedTestFile testFile;
        if (medium.direct) {
            SyncMountedFilesystems(medium.mounted);
        }
        const auto ended = runPacketTest(params, medium, testFile);
        // The test file goes before the receiver hears of the end, whatever the end was.
        testFile.remove();
        if (ended) {
            code = *ended;
        } else if (params.range == 1) {
            SyncMountedFilesystems(medium.mounted);
            code = runRangeTest(params, medium);
        }
    }
    if (params.sink != nullptr) {
        params.sink->onDone(code);
    }
    return code;
}

} // namespace quilvorn::engines
