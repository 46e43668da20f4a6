/*
 * Sets up a diagnosis job over any block device and gives tests two ways to judge the run.
 * RecordingDiagSink collects the events of the engine, while ReferenceDiagRun performs the same
 * job one unit at a time and writes its events to a vector, so that the two lists can be compared
 * with ==. HookedDevice sits between a job and its device to watch transfers or act on them, for
 * instance by raising the global stop flag. The job holds plain pointers, so the device and the
 * options must outlive it.
 */
#pragma once

// Shared by the diagnosis engine tests: the job they run, a sink that records the events, a
// literal one-unit-per-transfer run to compare the engine with, and a device wrapper that
// samples the shared progress at every transfer.

#include "engines/diag/diag_job.h"
#include "storage/aligned_buffer.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace quilvorn::testing {

// The geometry the pages give the engine: 512-byte sectors, blocks of one 63-sector track.
constexpr std::uint32_t kSector = 512;
constexpr std::uint32_t kBlock = 63 * kSector;

// A job over the whole device with the full-test passes writing fill, one cycle, no pause.
inline engines::DiagJob WholeDeviceJob(storage::BlockDevice& device,
                                       const engines::TestOptions& options, std::uint8_t fill) {
    engines::DiagJob job;
    job.totalSectors = device.sizeBytes() / kSector;
    // Rounds down, so sectors can be left over: 16 MiB are 32768 sectors, or 520 blocks of 63 and
    // 8 sectors more.
    job.totalBlocks = device.sizeBytes() / kBlock;
    job.sectorSize = kSector;
    job.blockSize = kBlock;
    job.hDevice = &device;
    // Keeps the address of the caller's options. A temporary passed here would be gone before the
    // job runs.
    job.pOptions = &options;
    job.cyclePauseMs = 0;
    engines::SetFullTestPasses(job, options, fill, 1);
    return job;
}

struct DiagEvent {
    enum Type { Error, Finished, Aborted, Removed, StampSummary };
    Type type = Finished;
    std::uint64_t sector = 0;
    std::uint32_t kind = 0;
    std::uint32_t code = 0;

    // Compares all four fields. Events other than errors leave sector, kind and code at 0, so two
    // of the same type are equal.
    bool operator==(const DiagEvent&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const DiagEvent& event) {
    // Indexed by DiagEvent::Type, so the names must stay in the order of the enumerators.
    static const char* const names[] = {"error", "finished", "aborted", "removed", "stamps"};
    out << names[event.type];
    if (event.type == DiagEvent::Error) {
        out << "(sector " << event.sector << ", kind " << event.kind << ", code " << event.code
            << ")";
    }
    return out;
}

class RecordingDiagSink final : public engines::DiagSink {
public:
    void onError(const engines::DiagErrorInfo& error) override {
        // The mutex lets a test poll eventCount() from another thread during a run. The vectors
        // themselves are public and read without it, so look at them only once the run has ended.
        std::lock_guard lock(m_mutex);
        events.push_back({DiagEvent::Error, error.sector, error.kind, error.lastError});
        errors.push_back(error);
    }
    void onFinished() override {
        std::lock_guard lock(m_mutex);
        events.push_back({DiagEvent::Finished});
    }
    void onAborted() override {
        std::lock_guard lock(m_mutex);
        events.push_back({DiagEvent::Aborted});
    }
    void onMediumRemoved() override {
        std::lock_guard lock(m_mutex);
        events.push_back({DiagEvent::Removed});
    }
    void onStampSummary(const engines::StampSummary& summary) override {
        std::lock_guard lock(m_mutex);
        events.push_back({DiagEvent::StampSummary});
        summaries.push_back(summary);
    }
    std::size_t eventCount() {
        std::lock_guard lock(m_mutex);
        return events.size();
    }

    std::vector<DiagEvent> events;
    std::vector<engines::DiagErrorInfo> errors;
    std::vector<engines::StampSummary> summaries;

private:
    std::mutex m_mutex;
};

// The run as the one-unit-per-transfer algorithm does it, step by step, for comparison.
inline engines::DiagEnd ReferenceDiagRun(const engines::DiagJob& job,
                                         std::vector<DiagEvent>& events) {
    using namespace engines;
    // A job without options runs with the default ones.
    const TestOptions options = job.pOptions ? *job.pOptions : TestOptions{};
    const bool quick = options.QuickTest == 1;
    const std::uint32_t unitSize = quick ? job.blockSize : job.sectorSize;
    const std::uint64_t units = quick ? job.totalBlocks : job.totalSectors;
    const std::uint64_t sectorsPerUnit = quick ? job.blockSize / job.sectorSize : 1;
    // Quick mode: the sectors after the last whole block are one more, shorter unit.
    const std::uint64_t tailSectors = quick ? job.totalSectors - units * sectorsPerUnit : 0;
    // Counts over all passes and cycles and is never set back, so the error limit applies to the
    // run as a whole.
    std::uint64_t errorCount = 0;
    for (std::uint32_t cycle = 0; cycle < job.cycles; ++cycle) {
        for (std::uint32_t j = 0; j < job.passCount; ++j) {
            const DiagPass pass = job.passes[j];
            if (pass.kind != PASS_READ && pass.kind != PASS_WRITE) {
                continue;
            }
            storage::AlignedBuffer buffer(unitSize);
            if (pass.kind == PASS_WRITE) {
                std::fill(buffer.span().begin(), buffer.span().end(), std::byte{pass.fill});
            }
            // One extra round handles the tail. With 32768 sectors in quick mode, u = 520 starts
            // at sector 32760 and moves the last 8 sectors, 4096 bytes; the offset u * unitSize
            // still holds, because only whole blocks come before it.
            for (std::uint64_t u = 0; u < units + (tailSectors != 0 ? 1 : 0); ++u) {
                std::optional<DiagEvent> error;
                const std::uint64_t sector = u * sectorsPerUnit;
                const std::span<std::byte> unit =
                    buffer.span().first(u < units ? unitSize : tailSectors * job.sectorSize);
                if (pass.kind == PASS_WRITE) {
                    const auto moved = job.hDevice->writeAt(u * unitSize, unit);
                    if (!moved) {
                        error = DiagEvent{DiagEvent::Error, sector, ERR_WRITE,
                                          static_cast<std::uint32_t>(moved.error().code)};
                    } else if (*moved < unit.size()) {
                        // A short write is an error even though the device reported none, and it
                        // gets the code for a full device. A short read below is treated alike,
                        // with the code for an input/output error.
                        error = DiagEvent{DiagEvent::Error, sector, ERR_WRITE, ENOSPC};
                    }
                } else {
                    const auto moved = job.hDevice->readAt(u * unitSize, unit);
                    if (!moved) {
                        error = DiagEvent{DiagEvent::Error, sector, ERR_READ,
                                          static_cast<std::uint32_t>(moved.error().code)};
                    } else if (*moved < unit.size()) {
                        error = DiagEvent{DiagEvent::Error, sector, ERR_READ, EIO};
                    } else if (options.Verify == 1 && options.ReadOnly == 0) {
                        // Data is compared only when the run has written it; a read-only run has
                        // no expected content. The first wrong byte settles the unit, so it gives
                        // one event, which names the unit's first sector and not the one that
                        // differs.
                        for (std::size_t i = 0; i < *moved; ++i) {
                            if (unit[i] != std::byte{pass.fill}) {
                                error = DiagEvent{DiagEvent::Error, sector, ERR_VERIFY, 0};
                                break;
                            }
                        }
                    }
                }
                if (error) {
                    ++errorCount;
                    events.push_back(*error);
                    // The limit is the number of errors tolerated: with 100, the 101st ends the
                    // run. This way out adds no closing event, so the list ends with the error
                    // itself.
                    if (options.StopAtError == 1 ||
                        static_cast<std::int64_t>(errorCount) > options.ErrLimit) {
                        return DiagEnd::StoppedByErrors;
                    }
                } else if (g_bStopTest.load() == 1) {
                    // The stop flag is looked at only after a unit without error. After a failed
                    // unit, at least one more transfer follows before the run can abort.
                    events.push_back({DiagEvent::Aborted});
                    return DiagEnd::Aborted;
                }
            }
        }
    }
    events.push_back({DiagEvent::Finished});
    return DiagEnd::Finished;
}

// Passes every transfer to the device beneath and calls a hook first (on the calling thread).
class HookedDevice final : public storage::BlockDevice {
public:
    enum class Op { Read, Write };
    using Hook = std::function<void(Op, std::uint64_t offset, std::size_t bytes)>;

    // Only a reference to the inner device is kept, so it must outlive the wrapper. The hook must
    // hold a function, as calling an empty std::function throws.
    HookedDevice(storage::BlockDevice& inner, Hook hook)
        : m_inner(inner), m_hook(std::move(hook)) {}

    std::uint64_t sizeBytes() const override { return m_inner.sizeBytes(); }
    std::uint32_t sectorSize() const override { return m_inner.sectorSize(); }
    storage::Result<std::size_t> readAt(std::uint64_t offset,
                                        std::span<std::byte> buffer) override {
        // The hook sees the size asked for, before it is known how much the device will move or
        // whether the transfer fails.
        m_hook(Op::Read, offset, buffer.size());
        return m_inner.readAt(offset, buffer);
    }
    storage::Result<std::size_t> writeAt(std::uint64_t offset,
                                         std::span<const std::byte> buffer) override {
        m_hook(Op::Write, offset, buffer.size());
        return m_inner.writeAt(offset, buffer);
    }
    storage::Result<std::uint64_t> querySizeBytes() override { return m_inner.querySizeBytes(); }

private:
    storage::BlockDevice& m_inner;
    Hook m_hook;
};

} // namespace quilvorn::testing
