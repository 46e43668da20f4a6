#include "engines/speed/speed_engine.h"

#include "engines/speed/speed_test_file.h"
#include "storage/aligned_buffer.h"
#include "storage/raw_device.h"
#include "storage/unique_fd.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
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

// The file-mode test file, unbuffered where the file system allows it. Unlike an image file
// opened as a device, it grows as the write pass fills it.
class TestFileHandle final : public storage::BlockDevice {
public:
    // The write pass creates the file and never takes one that exists: that one is the user's.
    static storage::Result<std::unique_ptr<storage::BlockDevice>>
    open(const std::filesystem::path& path, PassDirection direction, bool& created) {
        const int flags = direction == PassDirection::Read
                              ? O_RDONLY | O_CLOEXEC
                              : O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC;
        int fd = ::open(path.c_str(), flags | O_DIRECT, 0644);
        if (fd < 0 && errno == EINVAL) {
            // tmpfs and some FUSE file systems refuse O_DIRECT: measure them buffered.
            fd = ::open(path.c_str(), flags, 0644);
        }
        if (fd < 0) {
            return storage::fail(errno, storage::IoOp::Open);
        }
        created = direction == PassDirection::Write;
        return std::unique_ptr<storage::BlockDevice>(new TestFileHandle(fd));
    }

    std::uint64_t sizeBytes() const override { return 0; }
    std::uint32_t sectorSize() const override { return 512; }
    storage::Result<std::size_t> readAt(std::uint64_t offset,
                                        std::span<std::byte> buffer) override {
        return transfer(
            offset, buffer.size(), storage::IoOp::Read, [&](std::size_t done, off_t at) {
                return ::pread(m_fd.get(), buffer.data() + done, buffer.size() - done, at);
            });
    }
    storage::Result<std::size_t> writeAt(std::uint64_t offset,
                                         std::span<const std::byte> buffer) override {
        return transfer(
            offset, buffer.size(), storage::IoOp::Write, [&](std::size_t done, off_t at) {
                return ::pwrite(m_fd.get(), buffer.data() + done, buffer.size() - done, at);
            });
    }

private:
    explicit TestFileHandle(int fd) : m_fd(fd) {}

    template <class Call>
    static storage::Result<std::size_t> transfer(std::uint64_t offset, std::size_t length,
                                                 storage::IoOp op, Call call) {
        std::size_t done = 0;
        while (done < length) {
            const ssize_t n = call(done, static_cast<off_t>(offset + done));
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n < 0) {
                return storage::fail(errno, op, offset + done);
            }
            if (n == 0) {
                break;
            }
            done += static_cast<std::size_t>(n);
        }
        return done;
    }

    storage::UniqueFd m_fd;
};

// "TMP.DAT" while this test has it on the medium; removed on every way out.
class OwnedTestFile {
public:
    OwnedTestFile() = default;
    OwnedTestFile(const OwnedTestFile&) = delete;
    OwnedTestFile& operator=(const OwnedTestFile&) = delete;
    ~OwnedTestFile() { remove(); }

    void created(const std::string& drive) {
        m_path = SpeedTestFilePath(drive);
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
std::optional<std::uint32_t> runPacketTest(SpeedTestParams& params, OwnedTestFile& testFile) {
    SpeedSink* sink = params.sink;
    const bool direct = params.direct != 0;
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
            const auto read = TimedPass(s, PassDirection::Read, params, buffer.span());
            record(2 * i, read);
            if (read.status != kPassOk) {
                return failure(read);
            }
            if (stopRequested(sink, SpeedCheckPoint::BetweenPasses, i)) {
                return 0;
            }
            const auto write = TimedPass(s, PassDirection::Write, params, buffer.span());
            record(2 * i + 1, write);
            if (write.status != kPassOk) {
                return failure(write);
            }
        } else {
            // Write first: it creates the data that the read pass reads.
            fillTestPattern(buffer.span());
            const auto write = TimedPass(s, PassDirection::Write, params, buffer.span());
            if (write.createdTestFile) {
                testFile.created(params.drive);
            }
            record(2 * i + 1, write);
            if (write.status != kPassOk) {
                return failure(write);
            }
            const auto read = TimedPass(s, PassDirection::Read, params, buffer.span());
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

// Reads every whole MiB of the device and writes it straight back. Returns the onDone code.
std::uint32_t runRangeTest(SpeedTestParams& params) {
    SpeedSink* sink = params.sink;
    auto device = storage::RawDevice::open(params.drive, storage::AccessMode::ReadWrite);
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
        const auto read = device->readAt(offset, buffer.span());
        auto t1 = Clock::now();
        if (!read) {
            return static_cast<std::uint32_t>(read.error().code);
        }
        if (*read != kRangeBlockBytes) {
            // The medium ended early: writing the whole block back would put stale bytes there.
            return EIO;
        }
        const double readRate = RangeRate(elapsedUs(t0, t1));
        // A position stopped before its write-back is not done: both its rates stay 0.
        if (stopRequested(sink, SpeedCheckPoint::BeforeRangeWrite, p)) {
            return 0;
        }
        params.rangeRead[p] = readRate;
        t0 = Clock::now();
        const auto written = device->writeAt(offset, buffer.span());
        t1 = Clock::now();
        if (!written) {
            return static_cast<std::uint32_t>(written.error().code);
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

TimedPassResult TimedPass(std::uint32_t packetBytes, PassDirection direction,
                          const SpeedTestParams& params, std::span<std::byte> buffer) {
    TimedPassResult result;
    const bool read = direction == PassDirection::Read;
    const bool direct = params.direct != 0;
    const int failed = read ? kPassReadFailed : kPassWriteFailed;
    const std::uint32_t n = TransfersPerPass(packetBytes);
    if (packetBytes == 0 || buffer.size() < (direct ? std::size_t{n} * packetBytes : packetBytes)) {
        result.status = failed;
        result.lastError = EINVAL;
        return result;
    }

    const std::filesystem::path testFile =
        direct ? std::filesystem::path{} : SpeedTestFilePath(params.drive);
    int error = 0;
    {
        storage::Result<std::unique_ptr<storage::BlockDevice>> device =
            storage::fail(ENOENT, storage::IoOp::Open);
        if (direct) {
            auto raw =
                storage::RawDevice::open(params.drive, read ? storage::AccessMode::ReadOnly
                                                            : storage::AccessMode::ReadWrite);
            device = raw ? storage::Result<std::unique_ptr<storage::BlockDevice>>(
                               std::make_unique<storage::RawDevice>(std::move(*raw)))
                         : tl::unexpected(raw.error());
        } else if (!testFile.empty()) {
            device = TestFileHandle::open(testFile, direction, result.createdTestFile);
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
            if (!moved) {
                error = moved.error().code;
                break;
            }
            if (*moved != packetBytes) {
                error = EIO;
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
        ::unlink(testFile.c_str());
    }
    return result;
}

std::uint32_t SpeedTestThread(SpeedTestParams& params) {
    std::uint32_t code = 0;
    {
        OwnedTestFile testFile;
        if (params.direct != 0) {
            SyncMountedFilesystems(params.drive);
        }
        const auto ended = runPacketTest(params, testFile);
        // The test file goes before the receiver hears of the end, whatever the end was.
        testFile.remove();
        if (ended) {
            code = *ended;
        } else if (params.range == 1) {
            SyncMountedFilesystems(params.drive);
            code = runRangeTest(params);
        }
    }
    if (params.sink != nullptr) {
        params.sink->onDone(code);
    }
    return code;
}

} // namespace quilvorn::engines
