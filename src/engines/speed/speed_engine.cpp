#include "engines/speed/speed_engine.h"

#include "engines/speed/speed_test_file.h"
#include "storage/aligned_buffer.h"
#include "storage/geometry.h"
#include "storage/medium_claim.h"
#include "storage/medium_presence.h"
#include "storage/raw_device.h"
#include "storage/raw_write_rule.h"
#include "storage/unbuffered_file.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <thread>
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

// The medium a direct-mode test opened at its start is handed to each pass without being opened
// again, so that it stays held from the first pass to the last.
storage::DeviceOpener borrowing(storage::BlockDevice& device) {
    return
        [&device](storage::AccessMode) -> storage::Result<std::unique_ptr<storage::BlockDevice>> {
            return std::make_unique<storage::ForwardingDevice>(device);
        };
}

// Runs the data packet test. Returns the onDone code when the test ends here (stopped: 0,
// failed: the errno), nothing when the range test may follow.
std::optional<std::uint32_t> runPacketTest(SpeedTestParams& params, const SpeedMedium& medium,
                                           OwnedTestFile& testFile) {
    SpeedSink* sink = params.sink;
    const bool direct = medium.direct;
    const std::uint32_t fitting = kPacketSizeCount - params.packetSizesSkipped;
    for (std::uint32_t i = 0; i < kPacketSizeCount; ++i) {
        const std::uint32_t s = kPacketSizes[i].bytes;
        if (stopRequested(sink, SpeedCheckPoint::BeforePacketSize, i)) {
            return 0;
        }
        if (i >= fitting) {
            // Larger than the medium: nothing to measure; the receiver still hears of the size.
            if (sink != nullptr) {
                sink->onProgress(0, kSpeedProgressPacket);
            }
            continue;
        }
        storage::AlignedBuffer buffer(direct ? std::size_t{TransfersPerPass(s)} * s : s);
        double* results = params.packetResults != nullptr ? params.packetResults->data() : nullptr;
        auto record = [&](std::size_t index, const TimedPassResult& pass) {
            if (results != nullptr) {
                // A failed pass measured nothing: its rate stays 0.
                results[index] = pass.status == kPassOk ? PacketRate(s, pass.usPerTransfer) : 0.0;
            }
        };
        auto failure = [&params, i](const TimedPassResult& pass,
                                    PassDirection direction) -> std::uint32_t {
            params.failedAt = {pass.cached ? SpeedFailurePlace::Phase::PacketCached
                                           : SpeedFailurePlace::Phase::Packet,
                               i, 0, direction};
            return static_cast<std::uint32_t>(pass.lastError != 0 ? pass.lastError : EIO);
        };

        if (direct) {
            // Read first: the write pass puts back exactly what the read pass found.
            const auto read = TimedPass(s, PassDirection::Read, medium, buffer.span());
            record(2 * i, read);
            if (read.status != kPassOk) {
                return failure(read, PassDirection::Read);
            }
            if (stopRequested(sink, SpeedCheckPoint::BetweenPasses, i)) {
                return 0;
            }
            const auto write = TimedPass(s, PassDirection::Write, medium, buffer.span());
            record(2 * i + 1, write);
            if (write.status != kPassOk) {
                return failure(write, PassDirection::Write);
            }
        } else {
            // Write first: it creates the data that the read pass reads.
            FillSpeedTestFileBuffer(buffer.span());
            const auto write = TimedPass(s, PassDirection::Write, medium, buffer.span());
            if (write.createdTestFile) {
                testFile.created(medium.testFile);
            }
            record(2 * i + 1, write);
            if (write.status != kPassOk) {
                return failure(write, PassDirection::Write);
            }
            const auto read = TimedPass(s, PassDirection::Read, medium, buffer.span());
            record(2 * i, read);
            if (read.status != kPassOk) {
                return failure(read, PassDirection::Read);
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

void countTransfer(const SpeedMedium& medium, bool completed) {
    if (completed && medium.transfersDone != nullptr) {
        ++*medium.transfersDone;
    }
}

// The bytes of position p: a MiB, or what is left of rangeBytes at the last one.
std::uint64_t positionBytes(const SpeedTestParams& params, std::uint32_t p) {
    const std::uint64_t offset = std::uint64_t{p} * kRangeBlockBytes;
    if (params.rangeBytes == 0 || offset >= params.rangeBytes) {
        return kRangeBlockBytes;
    }
    return std::min<std::uint64_t>(kRangeBlockBytes, params.rangeBytes - offset);
}

// Reads every MiB of the device and writes it straight back. Returns the onDone code.
std::uint32_t runRangeTest(SpeedTestParams& params, const SpeedMedium& medium) {
    SpeedSink* sink = params.sink;
    auto device = medium.openDevice(storage::AccessMode::ReadWrite);
    // A file system unmounted just before can hold the disk for a moment after the unmount
    // returns (its last references go asynchronously): a busy disk is asked again, briefly.
    for (int tries = 0;
         !device && device.error().code == EBUSY && tries < 30 && g_bStopSpeed.load() == 0;
         ++tries) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        device = medium.openDevice(storage::AccessMode::ReadWrite);
    }
    if (!device) {
        params.failedAt.phase = SpeedFailurePlace::Phase::RangeOpen;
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
        const std::uint64_t bytes = positionBytes(params, p);
        const auto block = buffer.span().first(static_cast<std::size_t>(bytes));
        auto t0 = Clock::now();
        const auto read = (*device)->readAt(offset, block);
        auto t1 = Clock::now();
        countTransfer(medium, read.has_value());
        auto failedAt = [&](PassDirection direction) {
            params.failedAt = {SpeedFailurePlace::Phase::Range, 0, p, direction};
        };
        if (!read) {
            failedAt(PassDirection::Read);
            return transferFailure(**device, read.error().code);
        }
        if (*read != bytes) {
            failedAt(PassDirection::Read);
            // The medium ended early: writing the whole block back would put stale bytes there.
            return transferFailure(**device, 0);
        }
        const double readRate = RangeRate(elapsedUs(t0, t1), bytes);
        // A position stopped before its write-back is not done: both its rates stay 0.
        if (stopRequested(sink, SpeedCheckPoint::BeforeRangeWrite, p)) {
            return 0;
        }
        params.rangeRead[p] = readRate;
        t0 = Clock::now();
        const auto written = (*device)->writeAt(offset, block);
        t1 = Clock::now();
        countTransfer(medium, written.has_value());
        if (!written || *written != bytes) {
            failedAt(PassDirection::Write);
            return transferFailure(**device, written ? 0 : written.error().code);
        }
        params.rangeWrite[p] = RangeRate(elapsedUs(t0, t1), bytes);
        if (sink != nullptr) {
            sink->onRangePosition(1, p, readRate, params.rangeWrite[p]);
        }
    }
    return 0;
}

} // namespace

std::string DescribeSpeedFailurePlace(const SpeedFailurePlace& place) {
    const char* direction = place.direction == PassDirection::Read ? "read" : "write";
    switch (place.phase) {
    case SpeedFailurePlace::Phase::None:
        break;
    case SpeedFailurePlace::Phase::Packet:
        if (place.packetIndex < kPacketSizeCount) {
            return std::string("in the data packet test, ") +
                   kPacketSizes[place.packetIndex].reportName + " " + direction;
        }
        break;
    case SpeedFailurePlace::Phase::PacketCached:
        return "in the data packet test: the file system of the test file does not let "
               "transfers bypass the computer's cache, so its rates would not be the card's. "
               "Test with direct access";
    case SpeedFailurePlace::Phase::RangeOpen:
        return "opening the medium for the full range test";
    case SpeedFailurePlace::Phase::Range:
        return "in the full range test at " + std::to_string(place.positionMiB) + " MiB, " +
               direction;
    }
    return {};
}

std::string DescribeSpeedDoneCode(std::uint32_t code) {
    if (code == kSpeedDoneCannotOpenDevice) {
        return "the medium could not be opened";
    }
    return std::strerror(static_cast<int>(code));
}

double PacketRate(std::uint32_t packetBytes, double usPerTransfer) {
    // Bytes per microsecond are MB/s with 1 MB = 1,000,000 bytes.
    return static_cast<double>(packetBytes) / std::max(usPerTransfer, 1e-3);
}

double RangeRate(double elapsedUs, std::uint64_t bytes) {
    // Bytes per microsecond are MB/s with 1 MB = 1,000,000 bytes.
    return static_cast<double>(bytes) / std::max(elapsedUs, 1e-3);
}

std::uint32_t RangePositions(std::uint64_t advertisedBytes) {
    return static_cast<std::uint32_t>((advertisedBytes + kRangeBlockBytes - 1) / kRangeBlockBytes);
}

SpeedRange SpeedRangeOf(const std::string& device) {
    const std::uint64_t bytes = storage::QueryAdvertisedBytes(device);
    return {bytes, RangePositions(bytes)};
}

void SetSpeedRange(SpeedTestParams& params, const SpeedRange& range) {
    params.rangeBytes = range.bytes;
    params.rangeCount = range.positions;
}

SpeedMedium LookUpSpeedMedium(const SpeedTestParams& params, const storage::MountRoots& roots) {
    SpeedMedium medium;
    medium.direct = params.direct != 0;
    medium.transfersDone = params.transfersDone;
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
                // A buffered file would time the page cache, not the medium.
                result.cached = !file->isDirect();
                device = result.cached
                             ? storage::fail(EOPNOTSUPP, storage::IoOp::Open)
                             : storage::Result<std::unique_ptr<storage::BlockDevice>>(
                                   std::make_unique<storage::UnbufferedFile>(std::move(*file)));
            } else {
                device = tl::unexpected(file.error());
            }
        }
        if (!device) {
            result.status = result.cached ? failed : kPassCannotOpen;
            result.lastError = device.error().code;
            return result;
        }

        const auto t0 = Clock::now();
        for (std::uint32_t k = 0; k < n; ++k) {
            const std::uint64_t offset = std::uint64_t{k} * packetBytes;
            const auto chunk = buffer.subspan(direct ? offset : 0, packetBytes);
            const auto moved =
                read ? (*device)->readAt(offset, chunk) : (*device)->writeAt(offset, chunk);
            countTransfer(medium, moved.has_value());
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

std::uint32_t PacketSizesTooLarge(std::uint64_t mediumBytes) {
    std::uint32_t tooLarge = 0;
    for (const auto& size : kPacketSizes) {
        tooLarge += mediumBytes != 0 && PassBytes(size.bytes) > mediumBytes ? 1 : 0;
    }
    return tooLarge;
}

namespace {

// Claims the medium and, in direct mode, opens it for the whole test (medium.openDevice then
// hands out that one device). Sets the medium's size and the packet sizes skipped. Returns the
// onDone code when the test cannot start.
std::optional<std::uint32_t> holdMedium(SpeedTestParams& params, SpeedMedium& medium,
                                        storage::MediumClaim& claim,
                                        std::unique_ptr<storage::BlockDevice>& held) {
    auto claimed = storage::ClaimMedium(params.drive);
    if (!claimed) {
        return static_cast<std::uint32_t>(claimed.error().code);
    }
    claim = std::move(*claimed);
    // Raw writes never go under a mounted file system (storage/raw_write_rule.h): the front
    // end unmounts with the user's consent before direct mode, and in file mode once the
    // packet test is done; if it did not, the test ends before it writes raw.
    if (medium.direct && !storage::RawWriteAllowed(params.drive)) {
        return EBUSY;
    }
    auto device = medium.openDevice(medium.direct ? storage::AccessMode::ReadWrite
                                                  : storage::AccessMode::ReadOnly);
    if (!device) {
        if (medium.direct) {
            return static_cast<std::uint32_t>(device.error().code);
        }
    } else {
        params.mediumBytes = (*device)->sizeBytes();
        if (medium.direct) {
            held = std::move(*device);
            medium.openDevice = borrowing(*held);
        }
    }
    params.packetSizesSkipped = PacketSizesTooLarge(params.mediumBytes);
    return std::nullopt;
}

} // namespace

std::uint32_t SpeedTestThread(SpeedTestParams& params) {
    std::uint32_t code = 0;
    params.failedAt = {};
    params.packetSizesSkipped = 0;
    params.mediumBytes = 0;
    {
        SpeedMedium medium = LookUpSpeedMedium(params);
        storage::MediumClaim claim;
        std::unique_ptr<storage::BlockDevice> held; // direct mode: the medium, start to end
        OwnedTestFile testFile;
        auto ended = holdMedium(params, medium, claim, held);
        // A test file that an earlier run could not remove is replaced; the user's stays.
        if (!ended && !medium.testFile.empty() && IsLeftoverSpeedTestFile(medium.testFile)) {
            ::unlink(medium.testFile.c_str());
        }
        if (!ended) {
            ended = runPacketTest(params, medium, testFile);
        }
        // The test file goes before the receiver hears of the end, whatever the end was.
        testFile.remove();
        if (ended) {
            code = *ended;
        } else if (params.range == 1 && g_bStopSpeed.load() == 0) {
            // A stop that came while the last packet size's message was handled ends the test
            // here, before the device is opened for writing.
            code = storage::RawWriteAllowed(params.drive) ? runRangeTest(params, medium) : EBUSY;
        }
    }
    if (params.sink != nullptr) {
        params.sink->onDone(code);
    }
    return code;
}

} // namespace quilvorn::engines
