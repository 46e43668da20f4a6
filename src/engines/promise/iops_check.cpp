/*
 * Times random 4 KiB reads and writes, then a sequential write, over a region at the start of a
 * block device, writing back the bytes just read. RunIopsCheck settles the seed and the region,
 * then chains the phases of one IopsRun, where a phase that returns false ends the chain. The
 * phases add counts and seconds straight into the shared report, so a run cut short keeps the
 * figures it reached. deepReads has to come before deepWrites, which takes its depth from the
 * report. A false phase with no error text is read as a stop.
 */
#include "iops_check.h"

#include "engines/fake/check_io.h"
#include "engines/promise/promise_io.h"
#include "engines/promise/queue_depth_run.h"
#include "storage/aligned_buffer.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <random>
#include <vector>

namespace quilvorn::engines {

namespace {

using Clock = std::chrono::steady_clock;

// Places read, then written back, per batch of the write test; at a deeper queue, per transfer
// in flight.
constexpr std::size_t kWriteBatch = 256;
constexpr std::size_t kDeepBatchPerTransfer = 16;
constexpr std::size_t kSequentialChunk = 1u << 20;
// A region this unreadable cannot be measured.
constexpr std::uint64_t kMostUnreadablePlaces = 4096;

class IopsRun {
public:
    // Places are numbered from 0: a 1 GiB region has 262144, so the draw runs to 262143. A region
    // under one transfer would make the upper bound wrap round, which is why RunIopsCheck turns it
    // away before building this object.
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

    // Gives a byte offset, not an index: index 3 becomes 12288. It advances the one shared
    // generator without a lock, so the deeper queue's workers must not call it.
    std::uint64_t place() { return m_places(m_random) * kIopsTransferBytes; }

    // False when the run cannot go on; the report says why. Any thread may ask.
    bool failed(const storage::IoError& error) {
        const std::lock_guard lock(m_failure);
        // The count runs over all phases: the 4095th unreadable place is still passed over, the
        // 4096th ends the run. Another kind of error ends it at once and is not counted.
        if (IsPlaceError(error.code) && ++m_report.unreadablePlaces < kMostUnreadablePlaces) {
            return false;
        }
        if (m_report.error.empty()) {
            m_report.error = DescribeFailure(error);
        }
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
            // Set after failed reads too, so a stretch of unreadable places still runs into the
            // time limit. It is the whole time since begin, hence assigned, not added.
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
        // The time is looked at between batches, so a batch once begun is written to its end and
        // the total can pass secondsPerKind.
        while (m_report.writeSeconds < m_params.secondsPerKind) {
            phase(PromisePhase::Reading);
            places.clear();
            // An unreadable place is replaced by another draw until 256 are held. A place may be
            // drawn twice: both reads come before the batch's first write, so both slots hold the
            // bytes it had.
            while (places.size() < kWriteBatch) {
                if (stopAsked()) {
                    return false;
                }
                const std::uint64_t at = place();
                // The slot follows the number of places kept, so a failed read's slot is used
                // again by the next draw and places[i] stays matched with slot i.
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
            // Kept apart because the loop overwrites the total after each write: with 2.0 s before
            // and 0.5 s into this batch it becomes 2.5.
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
                // Unlike a read, a failed write ends the run whatever its kind.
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
            // The last chunk may be short: a total of 2.5 MiB goes as 1, 1 and 0.5 MiB.
            const auto size =
                static_cast<std::size_t>(std::min<std::uint64_t>(kSequentialChunk, total - at));
            const auto data = chunk.span().first(size);
            phase(PromisePhase::Reading);
            if (const storage::Status read = ReadWhole(m_device, at, data); !read) {
                if (failed(read.error())) {
                    return false;
                }
                // The chunk is left unwritten and counts as one unreadable place, though it spans
                // up to 1 MiB.
                continue;
            }
            phase(PromisePhase::Restoring);
            const Clock::time_point start = Clock::now();
            const storage::Status written = WriteWhole(m_device, at, data);
            // Adds up the time of the writes alone; a skipped chunk adds neither seconds nor
            // bytes, so it does not bend the rate.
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

    // Random reads with queueDepth of them in flight, timed as a whole.
    bool deepReads() {
        phase(PromisePhase::Reading);
        const unsigned depth = m_report.queueDepth = m_params.queueDepth;
        // Generators change as they draw, so each worker has its own, seeded from seed + 1 upward
        // to differ from m_random's. The vectors are filled before the threads start and do not
        // grow while workers use them.
        std::vector<std::mt19937_64> randoms;
        std::vector<std::uniform_int_distribution<std::uint64_t>> places(depth, m_places);
        std::vector<storage::AlignedBuffer> buffers;
        for (unsigned worker = 0; worker < depth; ++worker) {
            randoms.emplace_back(m_report.seed + 1 + worker);
            buffers.emplace_back(kIopsTransferBytes);
        }
        std::atomic<std::uint64_t> reads{0};
        std::atomic<bool> ended{false};
        const auto deadline =
            Clock::now() + std::chrono::duration_cast<Clock::duration>(
                               std::chrono::duration<double>(m_params.secondsPerKind));
        const auto seconds = RunAtDepth(depth, [&](unsigned worker) {
            // The deadline is tested before a transfer, so one already in flight when it passes
            // still finishes and is counted if it succeeds.
            if (ended || stopAsked() || Clock::now() >= deadline) {
                return false;
            }
            const std::uint64_t at = places[worker](randoms[worker]) * kIopsTransferBytes;
            if (const storage::Status read = ReadWhole(m_device, at, buffers[worker].span());
                !read) {
                ended = ended || failed(read.error());
                return !ended;
            }
            ++reads;
            counted(&PromiseProgress::bytesRead, kIopsTransferBytes);
            return true;
        });
        if (!seconds) {
            m_report.error = threadsMissing(depth);
            return false;
        }
        m_report.deepReads = reads;
        m_report.deepReadSeconds = *seconds;
        // Workers also return false at the deadline, so a stop has to be told apart from it here.
        return !ended && !stopAsked();
    }

    // As randomWrites, with queueDepth transfers in flight: a batch of places is read, then
    // written back by all threads at once, the writes timed as a whole.
    bool deepWrites() {
        const unsigned depth = m_report.queueDepth;
        const std::size_t batch = depth * kDeepBatchPerTransfer;
        storage::AlignedBuffer saved(batch * kIopsTransferBytes);
        std::vector<std::uint64_t> places(batch);
        // One flag per place: an unreadable one is marked and passed over, not drawn again as in
        // randomWrites. The flags are char because threads set neighbouring ones at once, which
        // the packed bits of a std::vector of bool would not allow.
        std::vector<char> readable(batch);
        const auto slot = [&](std::size_t i) {
            return saved.span().subspan(i * kIopsTransferBytes, kIopsTransferBytes);
        };
        std::atomic<bool> ended{false};
        while (m_report.deepWriteSeconds < m_params.secondsPerKind) {
            phase(PromisePhase::Reading);
            // Drawn on this thread before the workers start, since place() takes no lock.
            for (std::uint64_t& at : places) {
                at = place();
            }
            std::atomic<std::size_t> next{0};
            // Untimed: the batch's places are read, each into its own slot.
            const auto read = RunAtDepth(depth, [&](unsigned) {
                // The atomic counter gives each index to one worker, so no two share a slot. It
                // may run past batch, which the next test catches.
                const std::size_t i = next++;
                if (i >= batch || ended || stopAsked()) {
                    return false;
                }
                const storage::Status done = ReadWhole(m_device, places[i], slot(i));
                readable[i] = done ? 1 : 0;
                if (!done) {
                    ended = ended || failed(done.error());
                }
                counted(&PromiseProgress::bytesRead, done ? kIopsTransferBytes : 0);
                return !ended;
            });
            if (!read) {
                m_report.error = threadsMissing(depth);
                return false;
            }
            // The read pass is over before the first write, so a place drawn twice has its old
            // bytes in both slots.
            if (ended || stopAsked()) {
                return false;
            }
            phase(PromisePhase::Restoring);
            std::atomic<std::uint64_t> writes{0};
            next = 0;
            // Places left unwritten when the time is up keep what they hold.
            const auto deadline =
                Clock::now() +
                std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                    m_params.secondsPerKind - m_report.deepWriteSeconds));
            const auto seconds = RunAtDepth(depth, [&](unsigned) {
                std::size_t i = next++;
                // Goes on to the next readable place within this call, so that an unreadable one
                // does not end the worker.
                while (i < batch && readable[i] == 0) {
                    i = next++;
                }
                // Stopping between writes leaves every place as it was.
                if (i >= batch || ended || stopAsked() || Clock::now() >= deadline) {
                    return false;
                }
                if (const storage::Status written = WriteWhole(m_device, places[i], slot(i));
                    !written) {
                    // The same lock as failed(): the error is a string several workers may set,
                    // and the first text stays.
                    const std::lock_guard lock(m_failure);
                    m_report.error =
                        m_report.error.empty() ? DescribeFailure(written.error()) : m_report.error;
                    ended = true;
                    return false;
                }
                ++writes;
                counted(&PromiseProgress::bytesWritten, kIopsTransferBytes);
                return true;
            });
            if (!seconds) {
                m_report.error = threadsMissing(depth);
                return false;
            }
            // Added pass by pass and taken off the next pass's time: with 7.5 of 10 s used, its
            // deadline is 2.5 s away.
            m_report.deepWrites += writes;
            m_report.deepWriteSeconds += *seconds;
            if (ended || stopAsked()) {
                return false;
            }
            if (writes == 0) {
                break; // the time was up before this batch's first write: read no more batches
            }
        }
        return true;
    }

private:
    static std::string threadsMissing(unsigned depth) {
        return "Cannot start " + std::to_string(depth) + " threads for the deeper queue.";
    }

    const IopsParams& m_params;
    storage::BlockDevice& m_device;
    IopsReport& m_report;
    std::mt19937_64 m_random;
    std::uniform_int_distribution<std::uint64_t> m_places;
    std::mutex m_failure; // of failed(), which the deeper queue's threads share
};

} // namespace

// params.device must be set, as it is used without a test. The report starts as Failed, and an
// error leaves it so.
IopsReport RunIopsCheck(const IopsParams& params) {
    IopsReport report;
    storage::BlockDevice& device = *params.device;
    // The report keeps the seed used, so giving it back in params.seed draws the same sequence of
    // places.
    report.seed = params.seed != 0
                      ? params.seed
                      : static_cast<std::uint64_t>(Clock::now().time_since_epoch().count());
    // Rounds down to whole transfers: 10000 bytes become 8192, and fewer than 4096 become 0.
    report.regionBytes =
        std::min(params.regionBytes, device.sizeBytes()) / kIopsTransferBytes * kIopsTransferBytes;
    if (report.regionBytes == 0 || device.sectorSize() > kIopsTransferBytes) {
        report.error = "The card is too small for 4 KiB transfers.";
        return report;
    }
    IopsRun run(params, report);
    // The chain ends at the first phase that returns false. A queueDepth of 0 or 1 leaves out the
    // deeper queue, and report.queueDepth then stays 0.
    const bool whole = run.randomReads() && run.randomWrites() &&
                       (params.queueDepth <= 1 || (run.deepReads() && run.deepWrites())) &&
                       run.sequentialWrite();
    if (whole) {
        report.end = PromiseEnd::Finished;
    } else if (report.error.empty()) {
        report.end = PromiseEnd::Stopped;
    }
    run.phase(PromisePhase::Done);
    return report;
}

} // namespace quilvorn::engines
