/*
 * Turns what a diagnosis or a capacity check saw into one TestEvidence. For a diagnosis, begin()
 * resets the recorder, the sink callbacks then add to its record under a mutex and pass each event
 * on, and record() hands out a copy for DiagEvidence to word. begin() has to come before the run,
 * since the callbacks work with the geometry and start time it stores. A capacity check needs no
 * recorder: CapacityEvidence reads the check's report directly. Both fill in the card's identity
 * and the date through the same helpers.
 */
#include "engines/report/test_evidence.h"

#include "engines/diag/diag_texts.h"
#include "engines/fake/fake_texts.h"
#include "storage/card_identity.h"
#include "storage/units.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <set>

namespace quilvorn::engines {

namespace {

using storage::kMiB;
constexpr std::uint64_t kStampSectorBytes = 512; // the capacity check stamps 512-byte sectors

// Only the low byte is shown, so 0x1AA gives "0xAA"; the mask also keeps the text within the
// buffer.
std::string hexByte(unsigned value) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%02X", value & 0xFFu);
    return text;
}

std::string passData(const DiagPass& pass) {
    return pass.stamped ? std::string("stamped") : hexByte(pass.fill);
}

std::string passName(const DiagPass& pass) {
    return (pass.kind == PASS_WRITE ? "write " : "read ") + passData(pass);
}

// pass and cycle count from 0 and are shown from 1: pass 1 of a four-pass list in cycle 0 of 2
// gives "cycle 1, pass 2 of 4 (...)". An index beyond the recorded passes gets no name in brackets
// instead of reading past the list.
std::string passLabel(const DiagEvidenceRecorder::Record& record, std::uint32_t pass,
                      std::uint32_t cycle) {
    std::string label;
    if (record.cycles > 1) {
        label = "cycle " + std::to_string(cycle + 1) + ", ";
    }
    label += "pass " + std::to_string(pass + 1) + " of " + std::to_string(record.passes.size());
    if (pass < record.passes.size()) {
        label += " (" + passName(record.passes[pass]) + ")";
    }
    return label;
}

// Integer division drops the remainder, so the size is rounded down to a whole number.
std::string mb(std::uint64_t bytes) {
    return std::to_string(bytes / kMiB) + " MB";
}

// Sectors in the union of the ranges.
std::uint64_t unionSectors(const std::vector<BadRange>& ranges) {
    // A sector that failed in several passes has a range for each, so adding up the ranges would
    // count it again. Merged first, 100-109 and 105-114 give 15 sectors, not 20.
    std::uint64_t total = 0;
    for (const auto& [first, end] : MergedSectors(ranges)) {
        total += end - first;
    }
    return total;
}

std::vector<std::string> diagOptions(const DiagEvidenceRecorder::Record& record,
                                     const DiagRunFacts& facts) {
    const TestOptions& o = facts.options;
    std::vector<std::string> lines;
    lines.push_back(record.quick ? "Units: blocks (one track per transfer)" : "Units: sectors");
    std::string passes = "Passes:";
    for (std::size_t i = 0; i < record.passes.size(); ++i) {
        passes += (i == 0 ? " " : ", ") + passName(record.passes[i]);
    }
    lines.push_back(passes);
    if (facts.test == EvidenceTest::Diagnose) {
        // The pattern is taken from the first pass alone; the line above lists what each pass
        // uses.
        lines.push_back("Pattern: " +
                        (record.passes.empty() ? std::string("none") : passData(record.passes[0])));
        lines.push_back("Cycles: " + std::to_string(record.cycles));
    }
    // ReadOnly overrides Verify, and cleanSentence decides by the same condition; keep the two
    // alike, or the options and the verdict of one report would contradict each other.
    lines.push_back(std::string("Verify: ") + (o.Verify == 1 && o.ReadOnly == 0 ? "on" : "off"));
    lines.push_back(o.StopAtError == 1 ? std::string("Stop at the first error")
                                       : "Error limit: " + std::to_string(o.ErrLimit));
    return lines;
}

// Words a run without errors by what its passes prove: only a run that both wrote and read, with
// verifying on, may say that the data came back as written.
std::string cleanSentence(const DiagEvidenceRecorder::Record& record, const TestOptions& o) {
    bool writes = false;
    bool reads = false;
    for (const auto& pass : record.passes) {
        writes = writes || pass.kind == PASS_WRITE;
        reads = reads || pass.kind == PASS_READ;
    }
    const bool verified = o.Verify == 1 && o.ReadOnly == 0;
    if (writes && reads && verified) {
        return "No errors found: every sector was written and read back as written.";
    }
    if (writes && reads) {
        return "No errors found: every sector was written and read; what was read was not "
               "compared.";
    }
    if (writes) {
        return "No errors found: every sector could be written; nothing was read back.";
    }
    return "No errors found: every sector could be read; what was read was not compared.";
}

// The early ends mention what was found only when any is set. Finished falls through to the last
// line, which calls the card faulty without looking at any, so a finished run without errors must
// not come here; DiagEvidence handles that case beforehand.
std::string endSentence(const DiagRunFacts& facts, const std::string& found, bool any) {
    const std::string with = any ? ", with " + found + " found" : std::string();
    switch (facts.end) {
    case DiagEnd::Finished:
        break;
    case DiagEnd::Aborted:
        return "The test was stopped by its user before its end" + with +
               ". What follows was not tested.";
    case DiagEnd::MediumRemoved:
        return "The card was removed before the test's end" + with +
               ". What follows was not tested.";
    case DiagEnd::StoppedByErrors:
        return std::string(facts.options.StopAtError == 1 ? "The test stopped at the first error"
                                                          : "The test stopped at its error limit") +
               with + ". What follows was not tested.";
    }
    return "The card is faulty: " + found + " found.";
}

// evidence.device must be set before this call. When no identity can be read, the summary and the
// identity lines stay empty and the rest of the evidence is unaffected.
void addIdentity(TestEvidence& evidence, const storage::SystemRoots& roots) {
    if (const auto identity = storage::ReadCardIdentity(evidence.device, roots)) {
        evidence.cardSummary = storage::CardSummary(*identity);
        evidence.identity = storage::DescribeCardIdentity(*identity);
    }
}

} // namespace

// Inserts the ranges one by one, swallowing each run that the new one overlaps or touches, so the
// map stays sorted and disjoint after every step. With runs 10->20 and 30->40, adding sectors 20
// to 29 (first 20, end 30) touches both and leaves the single run 10->40.
std::map<std::uint64_t, std::uint64_t> MergedSectors(const std::vector<BadRange>& ranges) {
    std::map<std::uint64_t, std::uint64_t> merged; // first -> end
    for (const auto& r : ranges) {
        std::uint64_t first = r.firstSector;
        std::uint64_t end = r.firstSector + r.sectors;
        // upper_bound finds the first run starting after first; only the run before it can reach
        // back over first, so one step back is enough.
        auto it = merged.upper_bound(first);
        if (it != merged.begin() && std::prev(it)->second >= first) {
            --it;
        }
        while (it != merged.end() && it->first <= end) {
            first = std::min(first, it->first);
            end = std::max(end, it->second);
            // erase returns the next run, which is then tested against the end that may just have
            // grown.
            it = merged.erase(it);
        }
        merged.emplace(first, end);
    }
    return merged;
}

// The named pair counts as the first sector, so a finding of 8 sectors says "the next 7 sectors".
std::string DescribeAlias(const AliasFinding& alias) {
    std::string text = "sector " + std::to_string(alias.sector) +
                       " holds what was written to sector " + std::to_string(alias.heldSector);
    if (alias.sectors > 1) {
        text += ", and so on for the next " + std::to_string(alias.sectors - 1) + " sectors";
    }
    return text;
}

// The last sector is inclusive: 64 sectors from 2048 end at 2048 + 64 - 1 = 2111.
std::string SectorSpan(const BadRange& range) {
    if (range.sectors <= 1) {
        return std::to_string(range.firstSector);
    }
    return std::to_string(range.firstSector) + "-" +
           std::to_string(range.firstSector + range.sectors - 1);
}

std::string EvidenceDate(std::chrono::system_clock::time_point when) {
    const std::time_t t = std::chrono::system_clock::to_time_t(when);
    std::tm local{};
    // localtime_r fills the caller's own struct, where localtime would use a buffer shared between
    // threads.
    localtime_r(&t, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M", &local);
    return text;
}

void DiagEvidenceRecorder::begin(const DiagJob& job) {
    std::lock_guard lock(m_mutex);
    m_record = Record{};
    // The copy stops at kMaxPasses even if passCount is larger.
    m_record.passes.assign(job.passes.begin(),
                           job.passes.begin() + std::min<std::size_t>(job.passCount, kMaxPasses));
    m_record.cycles = job.cycles;
    // A job without options counts as a full test.
    m_record.quick = job.pOptions != nullptr && job.pOptions->QuickTest == 1;
    m_record.sectorSize = job.sectorSize;
    m_record.totalSectors = job.totalSectors;
    // A quick test reports by block, so a block of 65536 bytes with 512-byte sectors makes a unit
    // of 128 sectors. The check for a zero sector size prevents a division by zero, and the lower
    // bound of 1 keeps a unit from being empty.
    m_record.sectorsPerUnit = m_record.quick && job.sectorSize != 0
                                  ? std::max<std::uint64_t>(1, job.blockSize / job.sectorSize)
                                  : 1;
    // The system clock gives the date to show; the steady clock measures the run, so setting the
    // computer's clock meanwhile does not change the duration.
    m_record.started = std::chrono::system_clock::now();
    m_record.startedSteady = std::chrono::steady_clock::now();
}

// The inner scope releases the mutex before the event goes on. The next sink can therefore call
// record() from its handler, which would otherwise lock the same non-recursive mutex twice.
void DiagEvidenceRecorder::onError(const DiagErrorInfo& error) {
    {
        std::lock_guard lock(m_mutex);
        m_record.errors.push_back(error);
        // Refreshed on errors and finished stretches, so the running time reaches up to the last
        // such event and is available however the run ends.
        m_record.ran = std::chrono::steady_clock::now() - m_record.startedSteady;
    }
    m_next.onError(error);
}

void DiagEvidenceRecorder::onStampSummary(const StampSummary& summary) {
    {
        std::lock_guard lock(m_mutex);
        // A later summary replaces the earlier one.
        m_record.stamps = summary;
    }
    m_next.onStampSummary(summary);
}

void DiagEvidenceRecorder::onUnitsDone(const DiagUnitsDone& done) {
    {
        std::lock_guard lock(m_mutex);
        auto& times = m_record.times;
        // Only the last entry is compared, which relies on the stretches of one pass arriving
        // together; a change of pass or cycle opens a new entry.
        if (times.empty() || times.back().pass != done.passIndex ||
            times.back().cycle != done.cycle) {
            times.push_back({done.passIndex, done.cycle});
        }
        DiagPassTime& time = times.back();
        time.bytes += done.sectors * m_record.sectorSize;
        time.duration += std::chrono::microseconds(done.elapsedUs);
        // Judged on the running total: for 1000 sectors of 512 bytes, stretches of 600 and 400
        // sectors make the pass complete at the second one, with 512000 bytes.
        time.complete = time.bytes >= m_record.totalSectors * m_record.sectorSize;
        m_record.ran = std::chrono::steady_clock::now() - m_record.startedSteady;
    }
    m_next.onUnitsDone(done);
}

// Returns a copy made under the lock, so the caller's value does not change with later events.
DiagEvidenceRecorder::Record DiagEvidenceRecorder::record() const {
    std::lock_guard lock(m_mutex);
    return m_record;
}

// Words the record in steps that build on each other: the errors become ranges and aliases, the
// ranges and units give the count of what is bad, and that count goes into the verdict. The real
// capacity comes from the stamp summary alone.
TestEvidence DiagEvidence(const DiagEvidenceRecorder::Record& record, const DiagRunFacts& facts) {
    TestEvidence evidence;
    evidence.test = facts.test;
    evidence.testName = facts.test == EvidenceTest::QTest ? "Q-Test"
                        : record.quick                    ? "Diagnose (quick test, by blocks)"
                                                          : "Diagnose (full test)";
    evidence.options = diagOptions(record, facts);
    evidence.device = facts.device;
    addIdentity(evidence, facts.roots);
    evidence.program = facts.program;
    evidence.date = EvidenceDate(record.started);
    evidence.seconds = std::chrono::duration<double>(record.ran).count();
    evidence.sectorSize = record.sectorSize;
    evidence.advertisedBytes = record.totalSectors * record.sectorSize;

    std::set<std::uint64_t> units;
    for (const DiagErrorInfo& error : record.errors) {
        BadRange range;
        range.firstSector = error.sector;
        // A quick test's error stands for its whole block, the last one up to the card's end.
        const std::uint64_t unit = record.quick ? record.sectorsPerUnit : error.sectors;
        // Cuts the range at the card's end: on a card of 1000 sectors, a 128-sector block failing
        // at 960 covers only 40. An error at or beyond the total keeps its full unit, because the
        // unsigned subtraction would wrap there, and a range is at least one sector long.
        range.sectors =
            std::max<std::uint64_t>(1, std::min(unit, record.totalSectors > error.sector
                                                          ? record.totalSectors - error.sector
                                                          : unit));
        range.pass = passLabel(record, error.pass, error.cycle);
        range.found = FormatErrorReason(error.kind, error.message);
        evidence.badRanges.push_back(range);
        // A set, so that a block failing in several passes counts as one bad block in a quick
        // test.
        units.insert(error.sector);
        if (error.heldSector) {
            evidence.aliasing.push_back({error.sector, *error.heldSector, error.sectors});
        }
    }
    for (const DiagPassTime& time : record.times) {
        // The index is checked before the list is read; a pass outside the list is shown as a
        // read.
        const bool writes =
            time.pass < record.passes.size() && record.passes[time.pass].kind == PASS_WRITE;
        evidence.speeds.push_back({passLabel(record, time.pass, time.cycle), writes, time.bytes,
                                   std::chrono::duration<double>(time.duration).count(),
                                   time.complete});
    }

    const bool anyBad = !record.errors.empty();
    // A quick test counts distinct failing blocks, a full test the distinct sectors of the ranges.
    const std::string found = FormatBadUnits(
        record.quick ? units.size() : unionSectors(evidence.badRanges), record.quick);
    // Stays empty unless sectors were seen to share storage; otherwise it ends in a space, so that
    // it can stand in front of another sentence.
    std::string fake;
    if (record.stamps && record.stamps->aliasSeen) {
        fake = record.stamps->storedBytes
                   ? "The card is fake: it holds about " + mb(*record.stamps->storedBytes) +
                         ", not " + mb(record.stamps->advertisedBytes) + ". "
                   : "The card is fake: sectors share storage. ";
    }
    // The order of these cases matters: a card that stopped answering decides the verdict whatever
    // end was reported, and the branches for a finished run without errors come before
    // endSentence, which would call such a card faulty.
    if (facts.cardSilent) {
        evidence.verdict =
            fake +
            FormatCardSilentEnd(record.quick ? units.size() : unionSectors(evidence.badRanges),
                                record.quick);
    } else if (facts.end == DiagEnd::Finished && !anyBad && facts.unreadableTail) {
        // clean stays false here: no error was found, but the size probe did not reach the end of
        // the advertised size.
        evidence.verdict = diag_text::kUnreadableTailEnd;
    } else if (facts.end == DiagEnd::Finished && !anyBad) {
        evidence.clean = true;
        evidence.verdict = cleanSentence(record, facts.options);
    } else if (facts.end == DiagEnd::Finished && !fake.empty()) {
        evidence.verdict = fake + found + " found.";
    } else {
        evidence.verdict = fake + endSentence(facts, found, anyBad);
    }

    // A measured size is preferred; the later branches only give the reason why realBytes stays
    // empty.
    if (record.stamps && record.stamps->storedBytes) {
        evidence.realBytes = record.stamps->storedBytes;
        evidence.realCapacityNote = "measured: every sector was stamped with its own address and "
                                    "read back";
    } else if (record.stamps && record.stamps->aliasSeen) {
        evidence.realCapacityNote =
            "not measured: sectors share storage, but the test ended before it could tell how "
            "much the card holds";
    } else if (record.stamps) {
        evidence.realCapacityNote = "not measured: the stamped read did not cover the whole card";
    } else {
        evidence.realCapacityNote =
            "not measured: a test with one byte value cannot tell sectors that share storage "
            "(the stamped pattern or Check capacity can)";
    }
    evidence.details.push_back("Tested: " + std::to_string(record.totalSectors) + " sectors of " +
                               std::to_string(record.sectorSize) + " bytes, " +
                               FormatBytes(evidence.advertisedBytes) + ".");
    if (facts.unreadableTail) {
        evidence.details.emplace_back(
            "The size probe could not read the card to the end of the size it advertises.");
    }
    if (record.stamps) {
        evidence.details.push_back("Good sectors: " + std::to_string(record.stamps->goodSectors) +
                                   " of " + std::to_string(record.stamps->checkedSectors) +
                                   " checked.");
    }
    return evidence;
}

// Everything here depends on report.judged: without a verdict the evidence has no real capacity
// and no bad ranges, and its verdict says why the check ended. Byte offsets in the report become
// sector numbers by dividing by kStampSectorBytes.
TestEvidence CapacityEvidence(const FakeCheckReport& report, const CapacityFacts& facts) {
    TestEvidence evidence;
    evidence.test = EvidenceTest::CapacityCheck;
    evidence.testName = "Check capacity";
    evidence.options.push_back(report.destructive
                                   ? "Keeps the card's data: no (what it overwrote stays)"
                                   : "Keeps the card's data: yes (saved and put back)");
    evidence.device = facts.device;
    addIdentity(evidence, facts.roots);
    evidence.program = facts.program;
    evidence.date = EvidenceDate(facts.started);
    evidence.seconds = report.seconds;
    evidence.sectorSize = static_cast<std::uint32_t>(kStampSectorBytes);
    evidence.advertisedBytes = report.advertisedBytes;
    evidence.badRangesSampled = true;

    if (report.judged) {
        evidence.verdict = DescribeVerdict(report);
        evidence.clean = report.verdict == FakeVerdict::Genuine;
    } else if (report.end == FakeCheckEnd::Stopped) {
        evidence.verdict = DescribeCheckStopped(facts.cardSilent, report.restoredPlaces) +
                           " The card's capacity was not judged.";
    } else {
        // The check's own error text is used if there is one, else a general sentence.
        evidence.verdict =
            (report.error.empty() ? std::string("The check failed.") : report.error) +
            " The card's capacity was not judged.";
    }

    const std::string pass = "capacity check";
    for (const FakeEvidence& item : report.evidence) {
        const SectorRun& run = item.seen;
        if (run.fate == SectorFate::Alias) {
            // heldOffset belongs to the run's begin, so the item's distance into the run is added.
            // For a run from 1048576 held at 0, an item at 1052672 is held at 4096: sector 2056
            // holds sector 8. The count then runs from the item to the run's end, and is at least
            // 1.
            const std::uint64_t held = run.heldOffset + (item.offset - run.begin);
            evidence.aliasing.push_back(
                {item.offset / kStampSectorBytes, held / kStampSectorBytes,
                 std::max<std::uint64_t>(1, (run.end - item.offset) / kStampSectorBytes)});
        }
        // Failing runs are listed one by one only for a damaged card; a fake one gets a single
        // range below.
        if (report.judged && report.verdict == FakeVerdict::Damaged &&
            (IsLost(run.fate) || run.fate == SectorFate::Changed)) {
            BadRange range;
            range.firstSector = run.begin / kStampSectorBytes;
            range.sectors = std::max<std::uint64_t>(1, (run.end - run.begin) / kStampSectorBytes);
            range.pass = pass;
            range.found = DescribeEvidence(item);
            evidence.badRanges.push_back(range);
        }
    }
    // Everything from the real size to the advertised one becomes one range: 8,000,000,000 real of
    // 16,000,000,000 advertised bytes gives first sector 15625000 and as many sectors. No range
    // was added above for this verdict, so it is the only one.
    if (report.judged && report.verdict == FakeVerdict::Fake &&
        report.realBytes < report.advertisedBytes) {
        BadRange range;
        range.firstSector = report.realBytes / kStampSectorBytes;
        range.sectors = (report.advertisedBytes - report.realBytes) / kStampSectorBytes;
        range.pass = pass;
        range.found =
            std::string("not stored: beyond the real capacity (") + FakeKindText(report.kind) + ")";
        evidence.badRanges.insert(evidence.badRanges.begin(), range);
    }

    // A damaged card leaves realBytes empty, because report.realBytes then marks where places
    // begin to fail and is not a capacity; it appears only in the note.
    if (report.judged && report.verdict != FakeVerdict::Damaged) {
        evidence.realBytes =
            report.verdict == FakeVerdict::Fake ? report.realBytes : report.advertisedBytes;
        evidence.realCapacityNote = "measured: places stamped over the whole card and read back";
    } else if (report.judged) {
        evidence.realCapacityNote = "none: places fail from offset " +
                                    std::to_string(report.realBytes) +
                                    " on, which no capacity explains";
    } else {
        evidence.realCapacityNote = "not measured: the check did not come to a verdict";
    }
    evidence.details.push_back("Checked " + std::to_string(report.placesChecked) +
                               " places; wrote " + FormatBytes(report.bytesWritten) + " and read " +
                               FormatBytes(report.bytesRead) + ".");
    if (report.writeCacheSeen) {
        evidence.details.push_back("A write cache answered for recent writes; the check wrote " +
                                   FormatBytes(report.cacheFlushBytes) + " to push it out.");
    }
    // The journal is named only when some places were not put back, since it keeps their data.
    if (report.unrestoredPlaces != 0) {
        evidence.details.push_back(std::to_string(report.unrestoredPlaces) +
                                   " places could not be put back; the journal " +
                                   report.keptJournal.string() + " keeps them.");
    }
    for (const std::string& note : report.notes) {
        evidence.details.push_back(note);
    }
    return evidence;
}

} // namespace quilvorn::engines
