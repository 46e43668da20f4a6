#include "iops_check.h"

#include "engines/fake/check_io.h"
#include "engines/promise/promise_io.h"
#include "storage/aligned_buffer.h"

#include <algorithm>
#include <chrono>
#include <random>
#include <vector>

namespace quilvorn::engines {

namespace {

using Clock = std::chrono::steady_clock;

// Places read, then written back, per batch of the write test.
constexpr std::size_t kWriteBatch = 256;
constexpr std::size_t kSequentialChunk = 1u << 20;
// A region this unreadable cannot be measured.
constexpr std::uint64_t kMostUnreadablePlaces = 4096;

class IopsRun {
public:
    IopsRun(const IopsParams& params, IopsReport& report)
        : m_params(params), m_device(*params.device), m_report(report), m_random(report.seed),
          m_places(0, report.regionBytes / kIopsTransferBytes - 1) {}

    [[nodiscard]] bool stopAsked() const {
        return m_params.stop != nullptr && m_params.stop->load() != 0;
    }

    void phase(PromisePhase phase) {
        if (m_params.progress != nullptr) {
            m_params.progress->phase = static_cast<int>(phase);
        }
    }

    void counted(std::atomic<std::uint64_t> PromiseProgress::*moved, std::uint64_t bytes) {
        if (m_params.progress != nullptr) {
            (m_params.progress->*moved) += bytes;
            ++m_params.progress->operations;
        }
    }

    std::uint64_t place() { return m_places(m_random) * kIopsTransferBytes; }

    // False when the run cannot go on; the report says why.
    bool failed(const storage::IoError& error) {
        if (IsPlaceError(error.code) && ++m_report.unreadablePlaces < kMostUnreadablePlaces) {
            return false;
        }
        m_report.error = DescribeFailure(error);
        return true;
    }

    // Timed as a whole, as a stream of transfers at queue depth 1 is: the time from the
    // first transfer's start to the last one's end.
    bool randomReads() {
        phase(PromisePhase::Reading);
        storage::AlignedBuffer buffer(kIopsTransferBytes);
        const Clock::time_point begin = Clock::now();
        while (m_report.readSeconds < m_params.secondsPerKind) {
            if (stopAsked()) {
                return false;
            }
            const storage::Status read = ReadWhole(m_device, place(), buffer.span());
            m_report.readSeconds = SecondsSince(begin, Clock::now());
            if (!read) {
                if (failed(read.error())) {
                    return false;
                }
                continue;
            }
            ++m_report.reads;
            counted(&PromiseProgress::bytesRead, kIopsTransferBytes);
        }
        return true;
    }

    // Reads a batch of places untimed, then writes each back in the same order, the batch's
    // writes timed as a whole.
    bool randomWrites() {
        storage::AlignedBuffer saved(kWriteBatch * kIopsTransferBytes);
        std::vector<std::uint64_t> places;
        while (m_report.writeSeconds < m_params.secondsPerKind) {
            phase(PromisePhase::Reading);
            places.clear();
            while (places.size() < kWriteBatch) {
                if (stopAsked()) {
                    return false;
                }
                const std::uint64_t at = place();
                const auto slot =
                    saved.span().subspan(places.size() * kIopsTransferBytes, kIopsTransferBytes);
                if (const storage::Status read = ReadWhole(m_device, at, slot); !read) {
                    if (failed(read.error())) {
                        return false;
                    }
                    continue;
                }
                places.push_back(at);
            }
            phase(PromisePhase::Restoring);
            const double before = m_report.writeSeconds;
            const Clock::time_point begin = Clock::now();
            for (std::size_t i = 0; i < places.size(); ++i) {
                // Stopping between writes leaves every place as it was.
                if (stopAsked()) {
                    return false;
                }
                const auto slot = saved.span().subspan(i * kIopsTransferBytes, kIopsTransferBytes);
                const storage::Status written = WriteWhole(m_device, places[i], slot);
                m_report.writeSeconds = before + SecondsSince(begin, Clock::now());
                if (!written) {
                    m_report.error = DescribeFailure(written.error());
                    return false;
                }
                ++m_report.writes;
                counted(&PromiseProgress::bytesWritten, kIopsTransferBytes);
            }
        }
        return true;
    }

    // Reads each chunk, then writes it back timed.
    bool sequentialWrite() {
        storage::AlignedBuffer chunk(kSequentialChunk);
        const std::uint64_t total = std::min(m_params.sequentialBytes, m_report.regionBytes);
        for (std::uint64_t at = 0; at < total; at += kSequentialChunk) {
            if (stopAsked()) {
                return false;
            }
            const auto size =
                static_cast<std::size_t>(std::min<std::uint64_t>(kSequentialChunk, total - at));
            const auto data = chunk.span().first(size);
            phase(PromisePhase::Reading);
            if (const storage::Status read = ReadWhole(m_device, at, data); !read) {
                if (failed(read.error())) {
                    return false;
                }
                continue;
            }
            phase(PromisePhase::Restoring);
            const Clock::time_point start = Clock::now();
            const storage::Status written = WriteWhole(m_device, at, data);
            m_report.sequentialSeconds += SecondsSince(start, Clock::now());
            if (!written) {
                m_report.error = DescribeFailure(written.error());
                return false;
            }
            m_report.sequentialBytes += size;
            counted(&PromiseProgress::bytesWritten, size);
        }
        return true;
    }

private:
    const IopsParams& m_params;
    storage::BlockDevice& m_device;
    IopsReport& m_report;
    std::mt19937_64 m_random;
    std::uniform_int_distribution<std::uint64_t> m_places;
};

} // namespace

IopsReport RunIopsCheck(const IopsParams& params) {
    IopsReport report;
    storage::BlockDevice& device = *params.device;
    report.seed = params.seed != 0
                      ? params.seed
                      : static_cast<std::uint64_t>(Clock::now().time_since_epoch().count());
    report.regionBytes =
        std::min(params.regionBytes, device.sizeBytes()) / kIopsTransferBytes * kIopsTransferBytes;
    if (report.regionBytes == 0 || device.sectorSize() > kIopsTransferBytes) {
        report.error = "The card is too small for 4 KiB transfers.";
        return report;
    }
    IopsRun run(params, report);
    const bool whole = run.randomReads() && run.randomWrites() && run.sequentialWrite();
    if (whole) {
        report.end = PromiseEnd::Finished;
    } else if (report.error.empty()) {
        report.end = PromiseEnd::Stopped;
    }
    run.phase(PromisePhase::Done);
    return report;
}

} // namespace quilvorn::engines
