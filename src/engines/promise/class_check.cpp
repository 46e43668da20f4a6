/*
 * Measures how fast a region from the start of the card takes sequential writes and turns the
 * figures into class verdicts. RunClassCheck fixes the region, picks the source of the data (a
 * ClassKeeper when the card's contents are to be kept, fresh stamps otherwise) and hands it to
 * writeUnits as a callback. writeUnits times the writes and gathers them into sub-units in the
 * report, from which sumUp takes the slowest and the mean rate. The report starts out as Failed,
 * so a run that returns early needs to set only its error.
 */
#include "class_check.h"

#include "engines/diag/stamp_ahead.h"
#include "engines/promise/class_keep.h"
#include "engines/promise/promise_io.h"
#include "storage/aligned_buffer.h"

#include <algorithm>
#include <chrono>
#include <functional>

namespace quilvorn::engines {

namespace {

using Clock = std::chrono::steady_clock;
// The data of the recording unit at an offset.
using UnitData = std::function<std::span<const std::byte>(std::uint64_t at)>;

// Writes the region's recording units in order, each timed; false when the card failed.
bool writeUnits(const ClassParams& params, ClassReport& report, const UnitData& dataAt) {
    storage::BlockDevice& device = *params.device;
    if (params.progress != nullptr) {
        params.progress->phase = static_cast<int>(PromisePhase::Writing);
        params.progress->bytesToDo = report.regionBytes;
        params.progress->bytesDone = 0;
    }
    const Clock::time_point begin = Clock::now();
    RateSample unit;
    for (std::uint64_t at = 0; at < report.regionBytes; at += kRecordingUnitBytes) {
        // A stop returns true like a completed pass, so the caller must also look at report.end
        // before it trusts the figures as a full measurement.
        if (params.stop != nullptr && params.stop->load() != 0) {
            report.end = PromiseEnd::Stopped;
            return true;
        }
        // The data is fetched before the clock starts, so the time spent making it counts neither
        // as card busy nor in the rate.
        const std::span<const std::byte> data = dataAt(at);
        const Clock::time_point start = Clock::now();
        const storage::Status written = WriteWhole(device, at, data);
        const Clock::time_point end = Clock::now();
        if (!written) {
            report.error = DescribeFailure(written.error());
            return false;
        }
        const double busy = SecondsSince(start, end);
        if (busy > report.longestBusySeconds) {
            report.longestBusySeconds = busy;
            report.longestBusyAt = at;
        }
        // The first recording unit of a sub-unit fixes its place and its start time; the ones
        // after it only add bytes and seconds.
        if (unit.bytes == 0) {
            unit.bytesBefore = at;
            unit.startSeconds = SecondsSince(begin, start);
        }
        unit.bytes += kRecordingUnitBytes;
        unit.seconds += busy;
        if (params.progress != nullptr) {
            params.progress->bytesWritten += kRecordingUnitBytes;
            params.progress->bytesDone += kRecordingUnitBytes;
            ++params.progress->operations;
        }
        // Eight units of 512 KiB fill one 4 MiB sub-unit. The region is a multiple of 4 MiB, so a
        // full pass leaves no remainder; a stop or an error drops the unfinished sub-unit, which
        // report.bytesWritten then leaves out although the progress has counted its writes.
        if (unit.bytes == kSubUnitBytes) {
            report.subUnits.push_back(unit);
            report.bytesWritten += unit.bytes;
            if (params.samples != nullptr) {
                params.samples->onSample(unit);
            }
            unit = RateSample{};
        }
    }
    return true;
}

void sumUp(ClassReport& report) {
    if (report.subUnits.empty()) {
        return;
    }
    const auto slowest = std::min_element(
        report.subUnits.begin(), report.subUnits.end(), [](const auto& a, const auto& b) {
            return a.megabytesPerSecond() < b.megabytesPerSecond();
        });
    report.minimumRate = slowest->megabytesPerSecond();
    report.minimumAt = slowest->bytesBefore;
    double seconds = 0;
    for (const RateSample& unit : report.subUnits) {
        seconds += unit.seconds;
    }
    report.meanRate = report.bytesWritten / seconds / 1e6;
}

} // namespace

ClassReport RunClassCheck(const ClassParams& params) {
    ClassReport report;
    storage::BlockDevice& device = *params.device;
    report.auBytes = params.auBytes != 0 ? params.auBytes : kDefaultAuBytes;
    const std::uint64_t asked = params.bytes != 0
                                    ? params.bytes
                                    : (params.keepData ? kKeptRegionBytes : device.sizeBytes());
    // Rounds down to whole allocation units: 100 MiB asked with units of 16 MiB gives 96 MiB. A
    // request smaller than one unit becomes 0 and is turned down below.
    report.regionBytes = std::min(asked, device.sizeBytes()) / report.auBytes * report.auBytes;
    if (report.auBytes % kSubUnitBytes != 0 || report.regionBytes == 0) {
        report.error = "The class check needs at least one whole allocation unit of " +
                       std::to_string(report.auBytes >> 20) + " MiB, in 4 MiB sub-units.";
        return report;
    }
    bool measured = false;
    if (params.keepData) {
        std::optional<ClassKeeper> keeper = ClassKeeper::start(params, report);
        if (!keeper) {
            return report;
        }
        // Set when data is asked for, just before the write, so a first write that fails still
        // counts as having touched the card and makes putBack restore it.
        bool wrote = false;
        // The && keeps the order: no write reaches the card unless save has stored the whole
        // region.
        measured =
            keeper->save(params, report) && writeUnits(params, report, [&](std::uint64_t at) {
                wrote = true;
                return keeper->data(at, kRecordingUnitBytes);
            });
        measured = measured && report.end != PromiseEnd::Stopped;
        // Runs whether saving and writing succeeded, failed or were stopped; it may itself set
        // report.error and report.end.
        keeper->putBack(params, report, wrote);
    } else {
        const std::uint64_t run =
            static_cast<std::uint64_t>(Clock::now().time_since_epoch().count());
        StampAhead stamps(kRecordingUnitBytes, storage::AlignedBuffer::kDefaultAlignment);
        measured = writeUnits(params, report, [&](std::uint64_t at) {
            const std::span<const std::byte> data = stamps.stamps(at, kRecordingUnitBytes, run);
            // The following unit is requested before the present one is written; the last unit has
            // no successor in the region.
            if (at + kRecordingUnitBytes < report.regionBytes) {
                stamps.makeNext(at + kRecordingUnitBytes, kRecordingUnitBytes, run);
            }
            return data;
        });
        measured = measured && report.end != PromiseEnd::Stopped;
    }
    // Done before the check of measured, so a stopped or failed run still reports the rates of its
    // whole sub-units, but gets no verdicts.
    sumUp(report);
    if (!measured) {
        return report;
    }
    const bool busyOk = report.longestBusySeconds <= kClassBusyLimitSeconds;
    for (const CardClass& c : params.classes) {
        report.verdicts.push_back(
            {c, JudgeClass(c, report.minimumRate, busyOk, params.busCeiling)});
    }
    // An error here comes from putting the data back: the verdicts stay in the report, yet the run
    // does not count as finished.
    if (report.error.empty()) {
        report.end = PromiseEnd::Finished;
    }
    if (params.progress != nullptr) {
        params.progress->phase = static_cast<int>(PromisePhase::Done);
    }
    return report;
}

} // namespace quilvorn::engines
