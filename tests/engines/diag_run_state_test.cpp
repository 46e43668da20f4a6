// Runs with a state of their own (as a bench runs one per card) publish their progress there
// and heed only their own stop request.

#include "diag_test_support.h"
#include "engines/diag/diag_job.h"
#include "support/simulated_media.h"

#include <gtest/gtest.h>
#include <thread>

namespace quilvorn::testing {
namespace {

TEST(DiagRunState, EachRunHeedsOnlyItsOwnStop) {
    const engines::TestOptions options;
    SimCardConfig card;
    card.advertisedBytes = 1 << 20;
    MemoryDevice stopped(card);
    MemoryDevice going(card);
    engines::DiagRunState stoppedState;
    engines::DiagRunState goingState;
    engines::DiagJob stoppedJob = WholeDeviceJob(stopped, options, 0x5A);
    engines::DiagJob goingJob = WholeDeviceJob(going, options, 0xA5);
    stoppedJob.pState = &stoppedState;
    goingJob.pState = &goingState;
    stoppedState.stop = 1;
    engines::g_bStopTest = 1; // the shared request, of a window's run, is not theirs
    engines::g_nCurProgress = 7;

    RecordingDiagSink stoppedSink;
    RecordingDiagSink goingSink;
    engines::DiagEnd stoppedEnd{};
    engines::DiagEnd goingEnd{};
    std::thread first([&] { stoppedEnd = engines::DiagThreadProc(stoppedJob, stoppedSink); });
    std::thread second([&] { goingEnd = engines::DiagThreadProc(goingJob, goingSink); });
    first.join();
    second.join();
    engines::g_bStopTest = 0;

    EXPECT_EQ(stoppedEnd, engines::DiagEnd::Aborted);
    EXPECT_EQ(goingEnd, engines::DiagEnd::Finished);
    EXPECT_EQ(goingState.totalProgress.load(), 100);
    EXPECT_GT(goingState.curSector.load(), 0u);
    EXPECT_EQ(stoppedState.curSector.load(), 0u);
    EXPECT_EQ(engines::g_nCurProgress.load(), 7); // nothing published to the shared state
    EXPECT_NE(engines::DiagRunProgressMark(goingState), engines::DiagRunProgressMark(stoppedState));
}

} // namespace
} // namespace quilvorn::testing
