/*
 * Runs DiagThreadProc over in-memory media with planted faults and checks what it leaves behind:
 * the events in the sink, the global progress and sector counters, the contents of the medium and
 * its transfer counts. A test sets the options first and then builds the job, because the list of
 * passes is fixed at that point, while the job keeps pointing at the options during the run. Where
 * a value must be seen in the middle of a run, a HookedDevice around the medium calls back at its
 * transfers. The stop flag and the progress values are globals shared by all runs in the process,
 * so the fixture resets the flag before each test. The last two tests check the pass lists and the
 * error limit without running the engine.
 */
#include "diag_test_support.h"
#include "support/simcard/card_protocol.h"
#include "support/simulated_media.h"

#include <chrono>
#include <cstring>
#include <gtest/gtest.h>
#include <random>
#include <thread>

namespace quilvorn::testing {
namespace {

using namespace engines;
using namespace std::chrono_literals;

SimCardConfig medium(std::uint64_t bytes) {
    SimCardConfig config;
    config.advertisedBytes = bytes;
    return config;
}

// The end is exclusive: sectors(9, 1) covers the bytes from 9 * kSector up to, but not including,
// 10 * kSector.
ByteRange sectors(std::uint64_t first, std::uint64_t count) {
    return {first * kSector, (first + count) * kSector};
}

class DiagEngine : public ::testing::Test {
protected:
    void SetUp() override {
        // The worker never clears this flag, so a test that stopped its run would otherwise make
        // the next one abort.
        g_bStopTest = 0;
        // A default TestOptions ends the run at the first error. With 0 here, ErrLimit decides,
        // and tests can look at several errors of one run.
        options.StopAtError = 0;
    }

    // Set QuickTest, ReadOnly and WriteOnly before calling this. The returned job refers to the
    // fixture's options, so a later change to them still reaches a run of the same job.
    DiagJob job(storage::BlockDevice& device) { return WholeDeviceJob(device, options, 0x5A); }

    TestOptions options;
    RecordingDiagSink sink;
};

const std::vector<DiagEvent> kFinished = {{DiagEvent::Finished}};

TEST_F(DiagEngine, CleanMediumPassesInBothUnitModes) {
    for (const int quick : {0, 1}) {
        SCOPED_TRACE(quick ? "block mode" : "sector mode");
        options.QuickTest = quick;
        // 100 blocks and a tail of 10 sectors, which block mode moves as one shorter unit.
        MemoryDevice device(medium(100 * kBlock + 10 * kSector), kSector);
        DiagJob j = job(device);
        // A new sink for each mode, since the fixture's own would still hold the events of the
        // first run.
        RecordingDiagSink events;

        EXPECT_EQ(DiagThreadProc(j, events), DiagEnd::Finished);
        EXPECT_EQ(events.events, kFinished);
        EXPECT_EQ(g_nCurProgress.load(), 100);
        EXPECT_EQ(g_nTotalProgress.load(), 100);
        EXPECT_EQ(g_nAction.load(), ACTION_IDLE);
        const auto& data = device.contents();
        EXPECT_EQ(std::count(data.begin(), data.end(), std::byte{0x5A}), data.size());
        // The last unit published is the last one of the pass: the tail in block mode.
        EXPECT_EQ(g_nCurSector.load(), quick ? 100u * 63 : j.totalSectors - 1);
    }
}

TEST_F(DiagEngine, VerifyErrorNamesTheBlockAndWhatDiffered) {
    options.QuickTest = 1;
    SimCardConfig config = medium(20 * kBlock);
    const std::uint64_t badByte = 130 * kSector + 7; // in block 2, which starts at sector 126
    config.corrupt = {{badByte, badByte + 1}};
    MemoryDevice device(config, kSector);
    DiagJob j = job(device);

    DiagThreadProc(j, sink);

    ASSERT_EQ(sink.errors.size(), 1u);
    const DiagErrorInfo& error = sink.errors[0];
    EXPECT_EQ(error.kind, ERR_VERIFY);
    // The unit is the block, so its first sector is reported and not the damaged one: 130 / 63 =
    // 2, and 2 * 63 = 126.
    EXPECT_EQ(error.sector, 126u);
    // The transfer itself succeeded and only the comparison failed, so there is no errno to pass
    // on.
    EXPECT_EQ(error.lastError, 0u);
    // The simulated medium damages a byte by XOR with the mask, so the value read back follows
    // from the fill.
    const auto read = static_cast<unsigned>(std::byte{0x5A} ^ kCorruptionMask);
    char readText[8];
    std::snprintf(readText, sizeof readText, "0x%02X", read);
    // The offset counts from the start of the unit: sector 130 is the fifth of block 2, so four
    // whole sectors come before it, and then 7 bytes.
    EXPECT_EQ(error.message, std::string("verify failed: expected 0x5A, read ") + readText +
                                 " at byte " + std::to_string(4 * kSector + 7) + " of the unit");
}

TEST_F(DiagEngine, IoErrorCarriesErrnoAndItsText) {
    options.QuickTest = 0;
    // Without a read pass the failed write is the one error. A comparing read pass could report
    // sector 9 again, because the pattern never reached it.
    options.WriteOnly = 1;
    SimCardConfig config = medium(64 * kSector);
    config.writeErrors = {sectors(9, 1)};
    MemoryDevice device(config, kSector);
    DiagJob j = job(device);

    DiagThreadProc(j, sink);

    ASSERT_EQ(sink.errors.size(), 1u);
    EXPECT_EQ(sink.errors[0].kind, ERR_WRITE);
    EXPECT_EQ(sink.errors[0].sector, 9u);
    EXPECT_EQ(sink.errors[0].lastError, static_cast<std::uint32_t>(EIO));
    EXPECT_EQ(sink.errors[0].message, std::strerror(EIO));
}

// The end of the medium is tested like the rest: a last sector, or a last partial track, that
// fails to read or to write is reported in the full test by sectors and by blocks and in the
// quick test's passes.
TEST_F(DiagEngine, TheLastSectorsAreTestedInEveryMode) {
    constexpr std::uint64_t kBlocks = 100;
    constexpr std::uint64_t kTail = 10; // sectors after the last whole block
    // With 100 blocks and 10 sectors the medium has 6310 sectors: the last is 6309 and the tail
    // starts at 6300.
    constexpr std::uint64_t kLast = kBlocks * 63 + kTail - 1;
    constexpr std::uint64_t kTailStart = kBlocks * 63;
    struct Case {
        const char* name;
        int quick;        // options.QuickTest
        bool qtestPasses; // the quick test's four passes instead of write and read
        bool writeFault;  // else the sectors fail to read
        std::uint64_t faultFirst, faultSectors;
        std::uint64_t expectedSector;
    };
    // The expected sector is the start of the unit that holds the fault. By sectors, a fault at
    // 6309 is reported as 6309; by blocks, the tail is one unit and the same fault is reported as
    // 6300.
    const Case cases[] = {
        {"FullBySectorsReadsLast", 0, false, false, kLast, 1, kLast},
        {"FullBySectorsWritesLast", 0, false, true, kLast, 1, kLast},
        {"FullByBlocksReadsLast", 1, false, false, kLast, 1, kTailStart},
        {"FullByBlocksWritesLast", 1, false, true, kLast, 1, kTailStart},
        {"FullByBlocksReadsTailStart", 1, false, false, kTailStart, 1, kTailStart},
        {"QTestReadsPartialTrack", 1, true, false, kTailStart, kTail, kTailStart},
        {"QTestWritesLast", 1, true, true, kLast, 1, kTailStart},
        {"QTestBySectorsWritesLast", 0, true, true, kLast, 1, kLast},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        options.QuickTest = c.quick;
        SimCardConfig config = medium(kBlocks * kBlock + kTail * kSector);
        (c.writeFault ? config.writeErrors : config.readErrors)
            .push_back(sectors(c.faultFirst, c.faultSectors));
        MemoryDevice device(config, kSector);
        DiagJob j = job(device);
        if (c.qtestPasses) {
            // Replaces the write and read passes that job() chose, and leaves the device and the
            // sizes of the job as they are.
            SetQuickTestPasses(j);
        }
        RecordingDiagSink events;

        // The few errors of these cases stay within the limit, so the run goes on to its end in
        // spite of them.
        EXPECT_EQ(DiagThreadProc(j, events), DiagEnd::Finished);

        ASSERT_FALSE(events.errors.empty());
        // Only the first error is checked, since later passes go over the same bad unit and may
        // report it again.
        EXPECT_EQ(events.errors[0].sector, c.expectedSector);
        EXPECT_EQ(events.errors[0].kind, c.writeFault ? ERR_WRITE : ERR_READ);
    }
}

// Generated media: whole blocks and a tail of 0 to 62 sectors, one bad sector among the last
// 130, failing to read or to write, in every unit mode. The run reports the unit that holds it.
TEST_F(DiagEngine, GeneratedFaultsNearTheEndAreFound) {
    // A new seed on each run covers other media over time. The trace prints it, so a failing round
    // can be repeated by putting that number here.
    const unsigned seed = std::random_device{}();
    std::mt19937 random(seed);
    SCOPED_TRACE("seed " + std::to_string(seed));
    for (int round = 0; round < 40; ++round) {
        const std::uint64_t blocks = 2 + random() % 20;
        const std::uint64_t total = blocks * 63 + random() % 63;
        // The minimum keeps the subtraction from going below sector 0. The smallest medium has 2 *
        // 63 = 126 sectors, so the offset is at most 125; with 200 sectors the bad one lies
        // between 70 and 199.
        const std::uint64_t bad = total - 1 - random() % std::min<std::uint64_t>(total, 130);
        const bool writeFault = random() % 2 == 0;
        options.QuickTest = static_cast<std::int32_t>(random() % 2);
        const bool qtestPasses = random() % 2 == 0;
        SCOPED_TRACE("sectors " + std::to_string(total) + ", bad " + std::to_string(bad) +
                     (writeFault ? " on write" : " on read") +
                     (options.QuickTest == 1 ? ", by blocks" : ", by sectors") +
                     (qtestPasses ? ", Q-Test" : ", full"));
        SimCardConfig config = medium(total * kSector);
        (writeFault ? config.writeErrors : config.readErrors).push_back(sectors(bad, 1));
        MemoryDevice device(config, kSector);
        DiagJob j = job(device);
        if (qtestPasses) {
            SetQuickTestPasses(j);
        }
        RecordingDiagSink events;

        DiagThreadProc(j, events);

        ASSERT_FALSE(events.errors.empty());
        // Integer division rounds down to the start of the block: bad sector 130 gives 130 / 63 *
        // 63 = 126. By sectors, the bad sector is its own unit.
        const std::uint64_t unitStart = options.QuickTest == 1 ? bad / 63 * 63 : bad;
        EXPECT_EQ(events.errors[0].sector, unitStart);
        EXPECT_EQ(events.errors[0].kind, writeFault ? ERR_WRITE : ERR_READ);
    }
}

// errLimit is the number of errors a run tolerates, so the run ends at error errLimit + 1. A
// nonzero stopAtError ends it at the first one, whatever the limit.
struct StopRuleCase {
    const char* name;
    std::int32_t stopAtError;
    std::int32_t errLimit;
    std::size_t badUnits;
    std::size_t expectedErrors;
    DiagEnd expectedEnd;
};

// Cases print as their name, so test names carry no raw bytes.
void PrintTo(const StopRuleCase& c, std::ostream* os) {
    *os << c.name;
}

class DiagStopRule : public DiagEngine, public ::testing::WithParamInterface<StopRuleCase> {};

TEST_P(DiagStopRule, EndsRightAfterTheErrorThatPassesTheRule) {
    const StopRuleCase& c = GetParam();
    options.QuickTest = 0;
    options.StopAtError = c.stopAtError;
    options.ErrLimit = c.errLimit;
    SimCardConfig config = medium(256 * kSector);
    for (std::size_t i = 0; i < c.badUnits; ++i) {
        // The bad sectors are 10, 30, 50 and 70, with good ones between them, so the errors are
        // counted over the whole run and need not be consecutive. They fail on reading, so the
        // write pass before adds nothing to the count.
        config.readErrors.push_back(sectors(10 + 20 * i, 1));
    }
    MemoryDevice device(config, kSector);
    DiagJob j = job(device);

    EXPECT_EQ(DiagThreadProc(j, sink), c.expectedEnd);

    ASSERT_EQ(sink.errors.size(), c.expectedErrors);
    for (std::size_t i = 0; i < c.expectedErrors; ++i) {
        EXPECT_EQ(sink.errors[i].sector, 10 + 20 * i);
        EXPECT_EQ(sink.errors[i].kind, ERR_READ);
    }
    if (c.expectedEnd == DiagEnd::StoppedByErrors) {
        // No end event, and no unit after the one that ended the run.
        EXPECT_EQ(sink.events.back().type, DiagEvent::Error);
        // With limit 3 and four bad sectors, the fourth error is at sector 70 and the published
        // sector must still be 70.
        EXPECT_EQ(g_nCurSector.load(), sink.errors.back().sector);
    } else {
        EXPECT_EQ(sink.events.back().type, DiagEvent::Finished);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DiagStopRule,
    ::testing::Values(StopRuleCase{"StopAtErrorEndsAtTheFirst", 1, 50, 4, 1,
                                   DiagEnd::StoppedByErrors},
                      StopRuleCase{"Limit3EndsAtTheFourth", 0, 3, 4, 4, DiagEnd::StoppedByErrors},
                      StopRuleCase{"Limit3ToleratesThree", 0, 3, 3, 3, DiagEnd::Finished},
                      StopRuleCase{"Limit1EndsAtTheSecond", 0, 1, 4, 2, DiagEnd::StoppedByErrors}),
    [](const auto& param) { return std::string(param.param.name); });

TEST_F(DiagEngine, ErrorCountRunsAcrossPassesAndCycles) {
    options.QuickTest = 0;
    options.ErrLimit = 3;
    SimCardConfig config = medium(64 * kSector);
    // One bad sector gives one error in each read pass. The count reaches 4 in the fourth cycle,
    // which is over the limit of 3, so the fifth cycle never starts. A count restarted per cycle
    // would stay at 1 and let the run finish.
    config.readErrors = {sectors(5, 1)};
    MemoryDevice device(config, kSector);
    DiagJob j = job(device);
    j.cycles = 5;

    EXPECT_EQ(DiagThreadProc(j, sink), DiagEnd::StoppedByErrors);
    EXPECT_EQ(sink.errors.size(), 4u); // one per cycle; the fourth passes the limit
}

TEST_F(DiagEngine, ReadOnlyWithVerifyComparesNothing) {
    options.QuickTest = 0;
    options.ReadOnly = 1;
    // Nothing was written by this run, so there is no known pattern to compare with. ReadOnly
    // therefore overrides Verify, and the zeros on the medium are not errors.
    options.Verify = 1;
    MemoryDevice device(medium(64 * kSector), kSector); // zeros, not the pattern
    DiagJob j = job(device);

    ASSERT_EQ(j.passCount, 1u);
    EXPECT_EQ(j.passes[0].kind, PASS_READ);
    EXPECT_EQ(DiagThreadProc(j, sink), DiagEnd::Finished);
    EXPECT_EQ(sink.events, kFinished);
    EXPECT_EQ(device.writeCalls(), 0u);
    EXPECT_GT(device.readCalls(), 0u);

    // The same read pass with ReadOnly 0 does compare, and every sector differs.
    options.ReadOnly = 0;
    // Must be at least 64, or the run would end before all the sectors had been reported.
    options.ErrLimit = 100;
    RecordingDiagSink comparing;
    // The job still has its single read pass from the first run, so the medium stays zero, and the
    // engine sees the changed options through the job.
    DiagThreadProc(j, comparing);
    EXPECT_EQ(comparing.errors.size(), 64u);
}

TEST_F(DiagEngine, WriteOnlyHasNoReadPass) {
    options.WriteOnly = 1;
    MemoryDevice device(medium(10 * kBlock), kSector);
    DiagJob j = job(device);

    ASSERT_EQ(j.passCount, 1u);
    EXPECT_EQ(DiagThreadProc(j, sink), DiagEnd::Finished);
    EXPECT_EQ(device.readCalls(), 0u);
    // Counting the fill on the medium shows that all of it was written, which the event list alone
    // can't show.
    EXPECT_EQ(std::count(device.contents().begin(), device.contents().end(), std::byte{0x5A}),
              10 * kBlock);
}

TEST_F(DiagEngine, ZeroPassesOnlySleepPerCycleThenFinish) {
    // Each of the two options takes away the other's pass, so together they leave the list empty.
    options.ReadOnly = 1;
    options.WriteOnly = 1;
    MemoryDevice device(medium(10 * kBlock), kSector);
    DiagJob j = job(device);
    ASSERT_EQ(j.passCount, 0u);
    j.cycles = 3;
    // Three cycles of 40 ms give the 120 ms checked below, so the pause has to follow the last
    // cycle too. Only a lower bound is checked, because a sleep may take longer.
    j.cyclePauseMs = 40;

    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(DiagThreadProc(j, sink), DiagEnd::Finished);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 120ms);
    EXPECT_EQ(sink.events, kFinished);
    EXPECT_EQ(device.readCalls() + device.writeCalls(), 0u);

    // No cycles at all: finished at once.
    j.cycles = 0;
    RecordingDiagSink none;
    EXPECT_EQ(DiagThreadProc(j, none), DiagEnd::Finished);
    EXPECT_EQ(none.events, kFinished);
}

TEST_F(DiagEngine, TwoCyclesShowTotalProgressInHalves) {
    options.QuickTest = 0;
    MemoryDevice memory(medium(256 * kSector), kSector);
    struct Sample {
        HookedDevice::Op op;
        int current;
        int total;
    };
    std::vector<Sample> samples;
    HookedDevice device(memory, [&](HookedDevice::Op op, std::uint64_t, std::size_t) {
        // Both values are taken in the middle of the run. After it they are 100, which would hide
        // how they got there.
        samples.push_back({op, g_nCurProgress.load(), g_nTotalProgress.load()});
    });
    DiagJob j = job(device);
    j.cycles = 2;
    // A pass over 256 sectors then takes at least 16 transfers, enough to see the values rise
    // within it.
    j.maxTransferBytes = 16 * kSector; // many samples per pass

    EXPECT_EQ(DiagThreadProc(j, sink), DiagEnd::Finished);

    // Writes and reads alternate by pass: W R | W R.
    int cycle = 0;
    int maxFirst = 0;
    int minSecond = 100;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        // Within a cycle the writes come first, so a write straight after a read marks the start
        // of the next cycle.
        if (i > 0 && samples[i].op == HookedDevice::Op::Write &&
            samples[i - 1].op == HookedDevice::Op::Read) {
            ++cycle;
        }
        if (cycle == 0) {
            maxFirst = std::max(maxFirst, samples[i].total);
            EXPECT_LE(samples[i].total, 50);
            // current covers one cycle, with half for each of its two passes, while total covers
            // the run, with half for each of the two cycles. The end of the first cycle is thus
            // 100 in current and 50 in total.
            EXPECT_LE(samples[i].current, samples[i].op == HookedDevice::Op::Write ? 50 : 100);
        } else {
            minSecond = std::min(minSecond, samples[i].total);
            EXPECT_GE(samples[i].total, 50);
        }
    }
    EXPECT_EQ(cycle, 1);
    // The last run of the first read pass starts at sector 240 of 256. That is (256 + 240) / 512,
    // about 96% of the cycle and 48% of the whole run, so 45 leaves some room.
    EXPECT_GE(maxFirst, 45); // sampled at the start of each run of 16 units
    // The second cycle starts exactly where the first ended; its total must not fall back to 0.
    EXPECT_EQ(minSecond, 50);
    EXPECT_EQ(samples.front().total, 0);
    EXPECT_EQ(g_nTotalProgress.load(), 100);
    EXPECT_EQ(g_nCurProgress.load(), 100);
}

TEST_F(DiagEngine, PassOfOneUnitShowsItsWholeShare) {
    options.QuickTest = 0;
    MemoryDevice memory(medium(kSector), kSector);
    std::vector<int> atTransfer;
    HookedDevice device(memory, [&](HookedDevice::Op, std::uint64_t, std::size_t) {
        atTransfer.push_back(g_nCurProgress.load());
    });
    DiagJob j = job(device);

    EXPECT_EQ(DiagThreadProc(j, sink), DiagEnd::Finished);
    // The lone unit is the whole of its pass, so its share is already published at its transfer:
    // 50 for the write and 100 for the read, where counting only finished units would show 0 and
    // 50.
    EXPECT_EQ(atTransfer, (std::vector<int>{50, 100}));
    EXPECT_EQ(g_nTotalProgress.load(), 100);
}

struct StopCase {
    const char* name;
    std::int32_t errLimit;
    std::uint64_t badSectors; // sectors 0 .. badSectors-1 fail to write
    std::size_t expectedErrors;
    DiagEnd expectedEnd;
};

void PrintTo(const StopCase& c, std::ostream* os) {
    *os << c.name;
}

class DiagStopWhileFailing : public DiagEngine, public ::testing::WithParamInterface<StopCase> {};

// A failed unit goes on to the next one without acting on the stop. The first unit that succeeds
// acts on it, unless the error limit ends the run before that.
TEST_P(DiagStopWhileFailing, StopIsSeenOnlyAfterAGoodUnit) {
    const StopCase& c = GetParam();
    options.QuickTest = 0;
    options.ErrLimit = c.errLimit;
    SimCardConfig config = medium(256 * kSector);
    config.writeErrors = {sectors(0, c.badSectors)};
    MemoryDevice device(config, kSector);
    DiagJob j = job(device);
    // Set before the run starts, so it is pending from the first unit on and the result doesn't
    // depend on timing.
    g_bStopTest = 1;

    EXPECT_EQ(DiagThreadProc(j, sink), c.expectedEnd);
    EXPECT_EQ(sink.errors.size(), c.expectedErrors);
    if (c.expectedEnd == DiagEnd::Aborted) {
        EXPECT_EQ(sink.events.back().type, DiagEvent::Aborted);
        EXPECT_EQ(g_nCurSector.load(), c.badSectors); // the first good unit
    } else {
        EXPECT_EQ(sink.events.back().type, DiagEvent::Error);
    }
    // Both cases end in the write pass, so the read pass never begins.
    EXPECT_EQ(device.readCalls(), 0u);
    EXPECT_EQ(g_bStopTest.load(), 1); // the worker never clears it
}

// With 10 bad sectors, 0 to 9 are reported and good sector 10 aborts the run. With 60, the error
// at sector 50 is the 51st and passes the limit of 50 before good sector 60 is reached.
INSTANTIATE_TEST_SUITE_P(
    Cases, DiagStopWhileFailing,
    ::testing::Values(StopCase{"AbortsAfterTheFirstGoodUnit", 50, 10, 10, DiagEnd::Aborted},
                      StopCase{"ErrorRuleEndsFirst", 50, 60, 51, DiagEnd::StoppedByErrors}),
    [](const auto& param) { return std::string(param.param.name); });

TEST_F(DiagEngine, StopDuringAReadPassAbortsAfterAGoodRun) {
    options.QuickTest = 0;
    MemoryDevice memory(medium(1024 * kSector), kSector);
    HookedDevice device(memory, [&](HookedDevice::Op op, std::uint64_t, std::size_t) {
        if (op == HookedDevice::Op::Read) {
            // Only reads raise the flag, so the write pass completes and the stop arrives in the
            // second pass.
            g_bStopTest = 1;
        }
    });
    DiagJob j = job(device);
    j.maxTransferBytes = 64 * kSector;

    EXPECT_EQ(DiagThreadProc(j, sink), DiagEnd::Aborted);
    EXPECT_EQ(sink.events, (std::vector<DiagEvent>{{DiagEvent::Aborted}}));
    // The pass must end before its last sector, 1023; how many sectors it got through is left
    // open.
    EXPECT_LT(g_nCurSector.load(), 1023u);
}

// Waits until pred holds or two seconds pass.
template <class Pred> bool eventually(Pred pred) {
    for (int i = 0; i < 200 && !pred(); ++i) {
        std::this_thread::sleep_for(10ms);
    }
    // Asks once more, so a condition that came true during the last sleep still counts. The
    // predicate is called again after it has held and must allow that.
    return pred();
}

TEST_F(DiagEngine, PauseHoldsTransfersUntilResume) {
    options.QuickTest = 0;
    MemoryDevice memory(medium(1024 * kSector), kSector);
    DiagPauseGate gate;
    std::atomic<int> transfers{0};
    std::atomic<bool> pausedInRead{false};
    HookedDevice device(memory, [&](HookedDevice::Op op, std::uint64_t, std::size_t) {
        ++transfers;
        // exchange returns the old value, so only the first read closes the gate. Closing it at
        // later reads as well would hold the worker again after the last resume.
        if (op == HookedDevice::Op::Read && !pausedInRead.exchange(true)) {
            gate.pause(); // pause again in the middle of the read pass
        }
    });
    DiagJob j = job(device);
    j.pPause = &gate;
    j.maxTransferBytes = 64 * kSector;

    // Closed before the thread exists, so the worker can't get a transfer through first.
    gate.pause();
    std::thread worker([&] { DiagThreadProc(j, sink); });
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(transfers.load(), 0) << "transfers while paused before the first unit";
    EXPECT_EQ(sink.eventCount(), 0u);

    gate.resume();
    ASSERT_TRUE(eventually([&] { return pausedInRead.load(); }));
    // The pause is requested from inside a transfer, so work already under way may still finish.
    // This wait lets it settle before the count is taken as the baseline.
    std::this_thread::sleep_for(50ms);
    const int atPause = transfers.load();
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(transfers.load(), atPause) << "transfers while paused in the read pass";
    EXPECT_EQ(sink.eventCount(), 0u);

    gate.resume();
    // The worker writes to the sink, so its event list is read directly only after the join; until
    // then the test goes through eventCount().
    worker.join();
    EXPECT_EQ(sink.events, kFinished);
    EXPECT_EQ(g_nCurProgress.load(), 100);
}

TEST_F(DiagEngine, StopWakesAPausedWorkerWhichAbortsAfterItsNextGoodUnit) {
    options.QuickTest = 0;
    MemoryDevice device(medium(1024 * kSector), kSector);
    DiagPauseGate gate;
    DiagJob j = job(device);
    j.pPause = &gate;

    gate.pause();
    std::thread worker([&] { DiagThreadProc(j, sink); });
    std::this_thread::sleep_for(50ms);
    // Given the gate, the request also wakes the worker that waits there. Setting the flag alone
    // would leave it asleep and the join below would never return.
    RequestDiagStop(&gate);
    worker.join();

    EXPECT_EQ(sink.events, (std::vector<DiagEvent>{{DiagEvent::Aborted}}));
    EXPECT_EQ(device.writeCalls(), 1u); // one unit, then the stop
    // Together with the single write call this shows that the woken worker got no further than
    // sector 0 before it acted on the stop.
    EXPECT_EQ(g_nCurSector.load(), 0u);
}

TEST_F(DiagEngine, MissingDeviceFailsEveryUnitAsPositioning) {
    options.QuickTest = 0;
    options.StopAtError = 1;
    MemoryDevice memory(medium(8 * kSector), kSector);
    DiagJob j = job(memory);
    // The sizes in the job come from a real medium, so the run has units to go through and fails
    // at the first for want of a device.
    j.hDevice = nullptr;

    EXPECT_EQ(DiagThreadProc(j, sink), DiagEnd::StoppedByErrors);
    ASSERT_EQ(sink.errors.size(), 1u);
    EXPECT_EQ(sink.errors[0].kind, ERR_SEEK);
    EXPECT_EQ(sink.errors[0].lastError, static_cast<std::uint32_t>(EBADF));
}

TEST(DiagPasses, FullAndQuickPassLists) {
    TestOptions options;
    DiagJob job;
    SetFullTestPasses(job, options, 0x3C, 7);
    ASSERT_EQ(job.passCount, 2u);
    EXPECT_EQ(job.passes[0].kind, PASS_WRITE);
    EXPECT_EQ(job.passes[0].fill, 0x3C);
    EXPECT_EQ(job.passes[1].kind, PASS_READ);
    EXPECT_EQ(job.passes[1].fill, 0x3C);
    EXPECT_EQ(job.cycles, 7u);

    // The same job is used again on purpose: the call has to replace the two passes and also bring
    // the cycles back from 7 to 1.
    SetQuickTestPasses(job);
    ASSERT_EQ(job.passCount, 4u);
    const std::uint32_t kinds[] = {PASS_WRITE, PASS_READ, PASS_WRITE, PASS_READ};
    // Each fill is written and then read back before the next, so every bit of the medium is
    // tested both as 1 and as 0.
    const std::uint8_t fills[] = {0xFF, 0xFF, 0x00, 0x00};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(job.passes[i].kind, kinds[i]);
        EXPECT_EQ(job.passes[i].fill, fills[i]);
    }
    EXPECT_EQ(job.cycles, 1u);
    EXPECT_EQ(DiagJob{}.cyclePauseMs, 500u);
}

TEST(DiagPasses, ErrorEndsRunRule) {
    TestOptions options;
    // Under the default options a single error is enough.
    EXPECT_TRUE(ErrorEndsRun(options, 1));
    options.StopAtError = 0;
    options.ErrLimit = 50;
    // The limit is the last count still tolerated: 50 errors go on, and the 51st ends the run.
    EXPECT_FALSE(ErrorEndsRun(options, 50));
    EXPECT_TRUE(ErrorEndsRun(options, 51));
}

} // namespace
} // namespace quilvorn::testing
