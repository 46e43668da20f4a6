/*
 * Writes stamped data over the card in order while logging the rate, rests and rewrites the start
 * to see how much of the fast cache came back, then reads everything back against the stamps. One
 * SustainReport passes through the steps: the write pass fills in the figures and the byte count,
 * the burst takes its length and rates from them, and the read pass covers the same bytes. A step
 * that returns false ends the run, and the report keeps what was gathered until then.
 * DescribeSustain turns any such report, whole or partial, into lines of text.
 */
#include "sustain_check.h"

#include "engines/diag/stamp_ahead.h"
#include "engines/fake/check_io.h"
#include "engines/promise/promise_io.h"
#include "engines/report/speed_report.h"
#include "storage/aligned_buffer.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <thread>

namespace quilvorn::engines {

namespace {

using Clock = std::chrono::steady_clock;

// Also the grain of a failed read: one place error marks the whole chunk bad, 8192 sectors when a
// sector is 512 bytes.
constexpr std::size_t kReadChunk = 4u << 20;
// The second burst ends once this many samples were slow.
constexpr int kSlowSamplesAfterFall = 2;
// How often the idle pause looks at the stop flag.
constexpr std::chrono::milliseconds kIdleStep{50};

// Without a stop flag the run cannot be stopped; any value but 0 asks for it.
bool stopAsked(const SustainParams& params) {
    return params.stop != nullptr && params.stop->load() != 0;
}

// bytesDone starts again with each phase, while bytesWritten and bytesRead run on over the whole
// run, burst included.
void setPhase(const SustainParams& params, PromisePhase phase, std::uint64_t toDo) {
    if (params.progress != nullptr) {
        params.progress->phase = static_cast<int>(phase);
        params.progress->bytesToDo = toDo;
        params.progress->bytesDone = 0;
    }
}

// The member pointer picks which running total grows; bytesDone and operations grow with either.
void count(const SustainParams& params, std::atomic<std::uint64_t> PromiseProgress::*moved,
           std::uint64_t bytes) {
    if (params.progress != nullptr) {
        (params.progress->*moved) += bytes;
        params.progress->bytesDone += bytes;
        ++params.progress->operations;
    }
}

// 0 asks for a number to be made from the clock; setting the lowest bit keeps that number from
// being 0 itself.
std::uint64_t runNumber(std::uint64_t asked) {
    if (asked != 0) {
        return asked;
    }
    return static_cast<std::uint64_t>(Clock::now().time_since_epoch().count()) | 1;
}

// Writes the stamps of [0, bytes) in order, each write timed into log; false when it ended
// early (stop or failure, said in the report). samples, when given, gets each sample made;
// enough, when given, ends the stretch (whole) once it says a sample has shown enough.
bool writeStretch(const SustainParams& params, std::uint64_t run, std::uint64_t bytes, RateLog& log,
                  SustainReport& report, RateSampleSink* samples,
                  const std::function<bool(const RateSample&)>& enough = {}) {
    storage::BlockDevice& device = *params.device;
    const std::size_t chunk = params.transferBytes;
    StampAhead stamps(chunk, storage::AlignedBuffer::kDefaultAlignment);
    setPhase(params, PromisePhase::Writing, bytes);
    const Clock::time_point begin = Clock::now();
    bool whole = true;
    for (std::uint64_t at = 0; at < bytes;) {
        // Looked at between transfers only, so a stop does not cut a chunk short.
        if (stopAsked(params)) {
            report.end = PromiseEnd::Stopped;
            whole = false;
            break;
        }
        const auto size = static_cast<std::size_t>(std::min<std::uint64_t>(chunk, bytes - at));
        const std::span<std::byte> data = stamps.stamps(at, size, run);
        // Asks for the next chunk's stamps with the offset, size and run that the next turn will
        // use. This comes before the write's clock starts, so the call is not part of the write's
        // time. After the last chunk there is nothing to prepare.
        if (at + size < bytes) {
            stamps.makeNext(
                at + size,
                static_cast<std::size_t>(std::min<std::uint64_t>(chunk, bytes - at - size)), run);
        }
        const Clock::time_point start = Clock::now();
        const storage::Status written = WriteWhole(device, at, data);
        const Clock::time_point end = Clock::now();
        // The failed chunk is neither counted nor logged, so the log's byte total ends where the
        // last whole write ended.
        if (!written) {
            report.error = DescribeFailure(written.error());
            whole = false;
            break;
        }
        at += size;
        count(params, &PromiseProgress::bytesWritten, size);
        // The time since begin places the write in the pass and decides when a sample closes, so
        // the work between writes lowers the rate too. The write's own time serves only the
        // longest-write figure.
        if (auto sample = log.add(size, SecondsSince(begin, end), SecondsSince(start, end))) {
            if (samples != nullptr) {
                samples->onSample(*sample);
            }
            // whole stays true here: a stretch that has shown enough counts as complete, and the
            // run goes on.
            if (enough && enough(*sample)) {
                break;
            }
        }
    }
    // Reached on every way out of the loop, so the bytes of an unfinished last second are kept
    // after a stop or a failure as well. This sample is not put to enough.
    if (auto sample = log.finish(); sample && samples != nullptr) {
        samples->onSample(*sample);
    }
    return whole;
}

// The write pass; false when it ended early.
bool writePass(const SustainParams& params, std::uint64_t run, SustainReport& report) {
    RateLog log;
    const Clock::time_point begin = Clock::now();
    const bool whole = writeStretch(params, run, report.passBytes, log, report, params.samples);
    // Filled in even when the pass ended early, so that a stopped or failed run still has figures
    // for what it wrote.
    report.bytesWritten = log.bytes();
    report.writeSeconds = SecondsSince(begin, Clock::now());
    report.samples = log.samples();
    report.figures = AnalyseRates(report.samples);
    report.longestWriteSeconds = log.longestWriteSeconds();
    report.longestWriteAt = log.longestWriteAt();
    report.longStall = report.longestWriteSeconds > kLongestAllowedBusySeconds;
    return whole;
}

// Rests, asking the card nothing, then writes twice the cache the pass found again from the
// start (the same stamps: the read-back still proves every sector); false when it ended early.
bool idleAndBurst(const SustainParams& params, std::uint64_t run, SustainReport& report) {
    // Skipping is not an early end: true lets the read pass follow, and report.burst stays empty.
    if (params.idlePauseSeconds <= 0 || !report.figures.cacheBytes) {
        return true;
    }
    SecondBurst burst;
    setPhase(params, PromisePhase::Idle, 0);
    if (params.progress != nullptr) {
        params.progress->idle = true;
    }
    const Clock::time_point rest = Clock::now();
    const auto until = rest + std::chrono::duration_cast<Clock::duration>(
                                  std::chrono::duration<double>(params.idlePauseSeconds));
    // Sleeps at most 50 ms at a time so that a stop is noticed soon, and less at the end so that
    // the pause does not overrun by a whole step. A remainder already below zero returns at once.
    while (Clock::now() < until && !stopAsked(params)) {
        std::this_thread::sleep_for(std::min<Clock::duration>(kIdleStep, until - Clock::now()));
    }
    // Cleared before the stop is looked at, so a run stopped while resting does not leave the flag
    // set.
    if (params.progress != nullptr) {
        params.progress->idle = false;
    }
    if (stopAsked(params)) {
        report.end = PromiseEnd::Stopped;
        return false;
    }
    // The time really rested, which can be a little more than was asked.
    burst.idleSeconds = SecondsSince(rest, Clock::now());
    const std::uint64_t sector = params.device->sectorSize();
    // No further than the pass wrote, since those are the bytes the read pass checks, and cut to
    // whole sectors. With 512-byte sectors and a longer pass, a cache of 5000 bytes gives 10000,
    // cut to 19 sectors or 9728 bytes.
    const std::uint64_t bytes =
        std::min(report.bytesWritten, *report.figures.cacheBytes * 2) / sector * sector;
    // Once the rate has been down for a few seconds, the cache's end is behind.
    const double middle = (report.figures.fastRate + report.figures.afterCacheRate) / 2;
    int slow = 0;
    // Counts slow samples in all, not in a row. With a fast rate of 80 and 20 after the cache the
    // middle is 50, so samples of 80, 30, 70 and 25 end the burst at the fourth.
    const auto fallen = [&](const RateSample& sample) {
        slow += sample.megabytesPerSecond() < middle ? 1 : 0;
        return slow >= kSlowSamplesAfterFall;
    };
    RateLog log;
    // No sink is passed: the receiver of live samples gets the write pass only.
    const bool whole = writeStretch(params, run, bytes, log, report, nullptr, fallen);
    burst.bytesWritten = log.bytes();
    burst.samples = log.samples();
    // Judged by the pass's own rates, so the recovered bytes compare directly with the cache size
    // found there.
    const FastStretch fast =
        FastBytes(burst.samples, report.figures.fastRate, report.figures.afterCacheRate);
    burst.recoveredBytes = fast.bytes;
    burst.fell = fast.fell;
    // Stored even when the burst ended early, so its part shows in the report.
    report.burst = std::move(burst);
    return whole;
}

// Every finding adds to the sector count, but only the first kMostKeptFindings keep their text;
// the rest are just counted, which bounds the report on a badly failing card.
void keep(SustainReport& report, const StampFinding& finding) {
    report.badSectors += finding.sectors;
    if (report.findings.size() < kMostKeptFindings) {
        report.findings.push_back(DescribeStampFinding(finding));
    } else {
        ++report.moreFindings;
    }
}

// The read pass over what was written; false when it ended early.
bool readPass(const SustainParams& params, std::uint64_t run, SustainReport& report) {
    storage::BlockDevice& device = *params.device;
    const std::uint32_t sector = device.sectorSize();
    // Takes the run number the stamps were written with; another would not match them.
    StampVerifier verifier(sector, report.passBytes / sector, run);
    storage::AlignedBuffer buffer(kReadChunk);
    setPhase(params, PromisePhase::Reading, report.bytesWritten);
    for (std::uint64_t at = 0; at < report.bytesWritten;) {
        if (stopAsked(params)) {
            report.end = PromiseEnd::Stopped;
            return false;
        }
        const auto size =
            static_cast<std::size_t>(std::min<std::uint64_t>(kReadChunk, report.bytesWritten - at));
        const std::span<std::byte> data = buffer.span().first(size);
        const storage::Status read = ReadWhole(device, at, data);
        if (read) {
            for (const StampFinding& finding : verifier.check(at / sector, data)) {
                keep(report, finding);
            }
        } else if (IsPlaceError(read.error().code)) {
            // What the verifier hands back at the gap is kept first, ahead of the line for the
            // unreadable chunk itself.
            if (auto finding = verifier.unreadable(size / sector)) {
                keep(report, *finding);
            }
            // The whole chunk counts as bad. The second 4 MiB chunk at 512 bytes a sector is
            // reported as sectors 8192 to 16383; the end is inclusive, hence the - 1.
            report.badSectors += size / sector;
            if (report.findings.size() < kMostKeptFindings) {
                report.findings.push_back("Sectors " + std::to_string(at / sector) + " to " +
                                          std::to_string((at + size) / sector - 1) +
                                          " could not be read");
            } else {
                ++report.moreFindings;
            }
        } else {
            // An error that is not tied to a place ends the pass, as later reads would tell
            // nothing about single sectors.
            report.error = DescribeFailure(read.error());
            return false;
        }
        at += size;
        // Unreadable chunks count too, so that bytesDone still reaches bytesToDo.
        count(params, &PromiseProgress::bytesRead, size);
    }
    // A finding can still be pending after the last chunk; it has to be collected before
    // badSectors is complete.
    if (auto finding = verifier.flush()) {
        keep(report, *finding);
    }
    report.stamps = verifier.summary();
    return true;
}

std::string gigabytes(std::uint64_t bytes) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f GB", bytes / 1e9);
    return text;
}

std::string milliseconds(double seconds) {
    return std::to_string(std::llround(seconds * 1000)) + " ms";
}

} // namespace

SustainReport RunSustainCheck(const SustainParams& params) {
    SustainReport report;
    storage::BlockDevice& device = *params.device;
    const std::uint64_t size = device.sizeBytes() / device.sectorSize() * device.sectorSize();
    // 0 means the whole card, and a larger amount is cut to it. What is left is rounded down to
    // whole sectors: 1,000,000 bytes at 512 become 999,936.
    report.passBytes = params.bytes == 0 ? size : std::min(params.bytes, size);
    report.passBytes -= report.passBytes % device.sectorSize();
    // Offsets advance by transferBytes, so it must be a multiple of the sector. 0 passes that test
    // and needs its own: the write loop would never move on.
    if (report.passBytes == 0 || params.transferBytes % device.sectorSize() != 0 ||
        params.transferBytes == 0) {
        report.error = "Nothing to write: the card or the amount is smaller than one sector.";
        return report;
    }
    // Chosen once for all steps: the burst must rewrite the very stamps the read pass expects.
    const std::uint64_t run = runNumber(params.run);
    report.idlePauseAsked = params.idlePauseSeconds;
    // The order matters: the burst needs the pass's figures, and reading last checks the rewritten
    // sectors too.
    if (!writePass(params, run, report) || !idleAndBurst(params, run, report)) {
        return report;
    }
    if (!readPass(params, run, report)) {
        return report;
    }
    // Set only after a full read pass. Bad sectors do not prevent Finished; they are a result of
    // the check, not a failure of the run.
    report.readBackDone = true;
    report.end = PromiseEnd::Finished;
    setPhase(params, PromisePhase::Done, 0);
    return report;
}

std::vector<std::string> DescribeSustain(const SustainReport& report) {
    std::vector<std::string> lines;
    const RateFigures& f = report.figures;
    lines.push_back("Written: " + gigabytes(report.bytesWritten) + " in " +
                    std::to_string(std::llround(report.writeSeconds)) + " s");
    if (f.cacheBytes) {
        lines.push_back("Fast cache: about " + gigabytes(*f.cacheBytes) + " at " +
                        FormatRate(f.fastRate) + "; after it " + FormatRate(f.afterCacheRate));
        // Two cases are enough: AnalyseRates sets cacheBytes and a fall of Bytes or Time together.
        lines.push_back(f.fall == RateFall::Time
                            ? "The rate slides on as the pass goes on: the fall follows time "
                              "(heat or the card's housekeeping), not only bytes"
                            : "The rate steps down once and holds: the fall follows bytes "
                              "written (a full cache)");
    } else if (!report.samples.empty()) {
        lines.push_back("No fall in the rate: " + FormatRate(f.afterCacheRate) +
                        " throughout (no fast cache, or one larger than what was written)");
    }
    if (!report.samples.empty()) {
        lines.push_back("Worst second: " + FormatRate(f.worstSecondRate) + " at " +
                        gigabytes(f.worstSecondAt));
        lines.push_back(f.worstTenSecondRate
                            ? "Worst 10 seconds: " + FormatRate(*f.worstTenSecondRate)
                            : "Worst 10 seconds: the pass was shorter than 10 s");
    }
    if (report.burst) {
        const SecondBurst& b = *report.burst;
        const std::string pause =
            "After an idle pause of " + std::to_string(std::llround(b.idleSeconds)) + " s: ";
        lines.push_back(
            b.fell ? pause + "about " + gigabytes(b.recoveredBytes) +
                         " went fast again (the cache recovered at " +
                         FormatRate(b.recoveryRate()) + ")"
                   : pause + "all " + gigabytes(b.bytesWritten) +
                         " written again went fast (the cache recovered at least that much)");
    }
    // Said only of a finished run, since one that ended early may not have got as far as the
    // pause.
    if (!report.burst && report.idlePauseAsked > 0 && report.end == PromiseEnd::Finished) {
        lines.push_back("No idle pause: the pass showed no fast cache to recover");
    }
    lines.push_back("Longest write: " + milliseconds(report.longestWriteSeconds) + " at " +
                    gigabytes(report.longestWriteAt) +
                    (report.longStall ? " (longer than the 250 ms a write may take)" : ""));
    if (report.readBackDone) {
        lines.push_back(report.badSectors == 0
                            ? "Read back: every sector written holds its own data"
                            : "Read back: " + std::to_string(report.badSectors) +
                                  " sectors do not hold their own data");
        if (report.badSectors != 0) {
            lines.push_back(DescribeStampSummary(report.stamps));
        }
    } else {
        // A read pass that broke off lands here as well, even if it had already found bad sectors.
        lines.push_back("Read back: not done; nothing was proven about the data");
    }
    return lines;
}

} // namespace quilvorn::engines
