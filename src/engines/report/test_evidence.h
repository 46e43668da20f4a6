#pragma once

// What a Diagnose run, a Q-Test or a capacity check found, as one value that the report, the
// paste block and the bad-block list read: the card, the test and its options, when and how
// long, the verdict, the bad ranges with the pass that found each, the sharing a stamped run
// or the capacity check saw, the real capacity and the speeds measured on the way.
//
// A diagnosis fills it through a DiagEvidenceRecorder between the engine and the front end's
// sink; a capacity check from its FakeCheckReport.

#include "engines/diag/diag_job.h"
#include "engines/fake/fake_check.h"
#include "storage/card_identity_text.h"
#include "storage/drive_list.h"

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace quilvorn::engines {

enum class EvidenceTest { Diagnose, QTest, CapacityCheck };

// Sectors [firstSector, firstSector + sectors) that failed, and how.
struct BadRange {
    std::uint64_t firstSector = 0;
    std::uint64_t sectors = 1;
    std::string pass;  // "pass 2 of 4 (read 0xFF)", "cycle 2, pass 1 of 2 (write 0x00)"
    std::string found; // the reason, as the log line words it
};

// "sector X holds what was written to sector Y", and as much for the sectors after them.
struct AliasFinding {
    std::uint64_t sector = 0;
    std::uint64_t heldSector = 0;
    std::uint64_t sectors = 1; // this many from sector on, each holding its partner's data
};

// A pass's rate (MB of 1,048,576 bytes per second, as the speed test's full range).
struct PassSpeed {
    std::string pass;
    bool writes = false; // a write pass, else a read pass
    std::uint64_t bytes = 0;
    double seconds = 0;
    bool complete = false;
    [[nodiscard]] double mbPerSecond() const {
        return seconds > 0 ? bytes / 1048576.0 / seconds : 0;
    }
};

// One pass that moved data, from the stretches the run reported of it: bytes gone over and
// the time they took, pauses left out.
struct DiagPassTime {
    std::uint32_t pass = 0; // index in the job's pass list
    std::uint32_t cycle = 0;
    std::uint64_t bytes = 0;
    std::chrono::microseconds duration{0};
    bool complete = false; // the pass covered the whole range
};

struct TestEvidence {
    EvidenceTest test = EvidenceTest::Diagnose;
    std::string testName;             // "Diagnose (full test)", "Q-Test", "Check capacity"
    std::vector<std::string> options; // "Pattern: 0xAA", "Cycles: 1", ...

    // Whose result: the device, the card as it names itself, its identity lines.
    std::string device;
    std::string cardSummary;
    std::vector<storage::IdentityLine> identity;
    std::string program; // "Quilvorn 1.0.0"
    std::string date;    // local time the test started, "2026-12-18 01:02"
    double seconds = 0;  // how long it ran

    std::uint32_t sectorSize = 512;
    std::uint64_t advertisedBytes = 0;
    bool clean = false;  // the test ran to its end and found nothing wrong
    std::string verdict; // one sentence
    std::vector<BadRange> badRanges;
    bool badRangesSampled = false; // the capacity check saw these at sample places only
    std::vector<AliasFinding> aliasing;
    std::optional<std::uint64_t> realBytes; // measured real capacity
    std::string realCapacityNote;           // why there is none, or how it was found
    std::vector<PassSpeed> speeds;
    std::vector<std::string> details; // what else the test measured and noted, as lines
};

// "sector X holds what was written to sector Y" (and how many follow alike).
std::string DescribeAlias(const AliasFinding& alias);
// The ranges' sectors as sorted runs first -> end (exclusive) that neither overlap nor touch.
std::map<std::uint64_t, std::uint64_t> MergedSectors(const std::vector<BadRange>& ranges);
// The bad range's sectors, "2048" or "2048-2111".
std::string SectorSpan(const BadRange& range);

// Stands between the diagnosis engine and the front end's sink: passes every event on and keeps
// what the evidence needs. Events come on the worker thread; read it once the run has ended.
class DiagEvidenceRecorder final : public DiagSink {
public:
    explicit DiagEvidenceRecorder(DiagSink& next) : m_next(next) {}

    // Before each run: forgets the last one and takes the job's passes and geometry.
    void begin(const DiagJob& job);

    void onError(const DiagErrorInfo& error) override;
    void onFinished() override { m_next.onFinished(); }
    void onAborted() override { m_next.onAborted(); }
    void onMediumRemoved() override { m_next.onMediumRemoved(); }
    void onStampSummary(const StampSummary& summary) override;
    void onUnitsDone(const DiagUnitsDone& done) override;

    // What the run was and found, after it ended.
    struct Record {
        std::vector<DiagPass> passes;
        std::uint32_t cycles = 1;
        bool quick = false;
        std::uint32_t sectorSize = 512;
        std::uint64_t totalSectors = 0;
        std::uint64_t sectorsPerUnit = 1;
        std::vector<DiagErrorInfo> errors;
        std::optional<StampSummary> stamps; // the last stamped read pass's
        std::vector<DiagPassTime> times;
        std::chrono::system_clock::time_point started;
        std::chrono::steady_clock::time_point startedSteady;
        std::chrono::steady_clock::duration ran{};
    };
    Record record() const;

private:
    DiagSink& m_next;
    mutable std::mutex m_mutex;
    Record m_record;
};

// The run's facts that the front end knows: how it ended and what its start found.
struct DiagRunFacts {
    EvidenceTest test = EvidenceTest::Diagnose;
    DiagEnd end = DiagEnd::Finished;
    bool cardSilent = false;     // the watch ended it: the card stopped answering
    bool unreadableTail = false; // the size probe stopped short of the advertised size
    TestOptions options;
    std::string device;
    std::string program;
    storage::SystemRoots roots; // where to read the card's identity
};

TestEvidence DiagEvidence(const DiagEvidenceRecorder::Record& record, const DiagRunFacts& facts);

// The capacity check's evidence; stoppedBySilence as the diagnosis's cardSilent.
struct CapacityFacts {
    std::string device;
    std::string program;
    storage::SystemRoots roots;
    bool cardSilent = false;
    std::chrono::system_clock::time_point started = std::chrono::system_clock::now();
};
TestEvidence CapacityEvidence(const FakeCheckReport& report, const CapacityFacts& facts);

// Local time as the reports show it, "2026-12-18 01:02".
std::string EvidenceDate(std::chrono::system_clock::time_point when);

} // namespace quilvorn::engines
