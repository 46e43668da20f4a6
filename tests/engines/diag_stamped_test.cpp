// The stamped pattern of the surface test on simulated fakes in memory: what each sector is
// found holding, and the summary with the real capacity.

#include "diag_test_support.h"
#include "engines/diag/diag_job.h"
#include "engines/diag/stamp_ahead.h"
#include "engines/diag/stamp_verify.h"
#include "fake_test_support.h"

#include <gtest/gtest.h>
#include <string>

namespace quilvorn::testing {
namespace {

// By sectors, going on after errors.
engines::TestOptions goOnAfterErrors() {
    engines::TestOptions options;
    options.QuickTest = 0;
    // With StopAtError cleared, a run goes past its first finding and checks the whole card. With
    // it set, the run ends as StoppedByErrors with an incomplete summary, as the first-error test
    // below expects.
    options.StopAtError = 0;
    options.ErrLimit = 100;
    return options;
}

// The run number goes into the data written, so runs with different numbers leave different bytes
// in the same sector. A test that reuses a card must change it, or leftovers of the earlier run
// would pass for new data.
engines::DiagJob stampedJob(storage::BlockDevice& device, const engines::TestOptions& options,
                            std::uint64_t run, std::uint32_t cycles = 1) {
    engines::DiagJob job = WholeDeviceJob(device, options, 0);
    engines::SetStampedTestPasses(job, options, run, cycles);
    return job;
}

struct StampedCase {
    const char* name;
    SimCardConfig card;
    bool fake;                         // sectors share storage
    std::uint64_t goodBelowBytes;      // every sector below is good
    // Empty for a genuine card, and also for the Limbo cards: no two of their sectors share
    // storage, so the summary gives only the point up to which sectors are good.
    std::optional<std::uint64_t> real; // the capacity named
    const char* firstFinding;          // its text; "" when none
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case name in failure
// messages instead of a dump of the struct's bytes.
void PrintTo(const StampedCase& c, std::ostream* os) {
    *os << c.name;
}

class StampedFakeTest : public ::testing::TestWithParam<StampedCase> {};

TEST_P(StampedFakeTest, NamesWhatEachSectorHoldsAndTheRealCapacity) {
    const StampedCase& c = GetParam();
    MemoryDevice device(c.card);
    const engines::TestOptions options = goOnAfterErrors();
    engines::DiagJob job = stampedJob(device, options, 77);
    RecordingDiagSink sink;

    const engines::DiagEnd end = engines::DiagThreadProc(job, sink);

    ASSERT_EQ(end, engines::DiagEnd::Finished);
    ASSERT_EQ(sink.summaries.size(), 1u);
    const engines::StampSummary& summary = sink.summaries.front();
    // The index size() - 2 below is unsigned and would wrap round with fewer than two events. The
    // summary is expected just before the run's last event.
    ASSERT_GE(sink.events.size(), 2u);
    EXPECT_EQ(sink.events[sink.events.size() - 2].type, DiagEvent::StampSummary);
    EXPECT_TRUE(summary.complete);
    EXPECT_EQ(summary.checkedSectors, c.card.advertisedBytes / 512);
    EXPECT_EQ(summary.aliasSeen, c.fake);
    EXPECT_EQ(summary.goodBelowBytes, c.goodBelowBytes);
    const std::string lines = engines::DescribeStampSummary(summary);
    if (c.real) {
        EXPECT_EQ(summary.storedBytes, c.real);
        // The shift by 20 drops the part below a whole MiB, so the odd size of 20 MiB and 3
        // sectors is expected as "about 20 MB", while storedBytes above must match to the byte.
        EXPECT_NE(lines.find("Fake capacity: the card holds about " +
                             std::to_string(*c.real >> 20) + " MB, not " +
                             std::to_string(c.card.advertisedBytes >> 20) + " MB"),
                  std::string::npos)
            << lines;
    } else {
        EXPECT_EQ(lines.find("Fake capacity"), std::string::npos) << lines;
    }
    if (*c.firstFinding == '\0') {
        EXPECT_TRUE(sink.errors.empty());
        EXPECT_EQ(summary.goodSectors, summary.checkedSectors);
    } else {
        ASSERT_FALSE(sink.errors.empty());
        EXPECT_EQ(sink.errors.front().kind, engines::ERR_VERIFY);
        // Calling rfind with position 0 can match only at the start, which makes this a prefix
        // test. A case may thus leave out the end of the text, such as the run length or an exact
        // sector number.
        EXPECT_EQ(sink.errors.front().message.rfind(c.firstFinding, 0), 0u)
            << sink.errors.front().message;
        // Findings run together: a fake gives one per repetition, not one per sector.
        EXPECT_LE(sink.errors.size(), 20u);
    }
}

constexpr std::uint64_t kMiB = kMiBytes;

// Sectors are 512 bytes and the last write to shared storage wins. WrapQuarter advertises 131072
// sectors on 32768 real ones, so sector 0 ends up with the data of sector 3 * 32768 = 98304.
// WrapFewMiB has 6144 real sectors, and the last multiple of that below 65536 is 61440. TailWindow
// stays good up to 30 - 2 = 28 MiB, which is sector 57344. LimboZeros loses everything from sector
// 40960, leaving 65536 - 40960 = 24576 bad sectors: the first and the next 24575.
INSTANTIATE_TEST_SUITE_P(
    Kinds, StampedFakeTest,
    ::testing::Values(
        StampedCase{"Genuine", fakeCard(32, 0, FakeKind::Wrap), false, 32 * kMiB, std::nullopt, ""},
        StampedCase{"WrapHalf", fakeCard(32, 16 * kMiB, FakeKind::Wrap), true, 0, 16 * kMiB,
                    "Sector 0 holds the data written to sector 32768, and so do the next 32767 "
                    "sectors"},
        StampedCase{"WrapQuarter", fakeCard(64, 16 * kMiB, FakeKind::Wrap), true, 0, 16 * kMiB,
                    "Sector 0 holds the data written to sector 98304"},
        StampedCase{"WrapOddSize", fakeCard(48, 20 * kMiB + 3 * 512, FakeKind::Wrap), true, 0,
                    20 * kMiB + 3 * 512, "Sector 0 holds the data written to sector "},
        StampedCase{"WrapFewMiB", fakeCard(32, 3 * kMiB, FakeKind::Wrap), true, 0, 3 * kMiB,
                    "Sector 0 holds the data written to sector 61440"},
        StampedCase{"TailWindow", withWindow(fakeCard(64, 30 * kMiB, FakeKind::Window), 2 * kMiB),
                    true, 28 * kMiB, 30 * kMiB, "Sector 57344 holds the data written to sector "},
        StampedCase{"Chain", withMask(fakeCard(64, 24 * kMiB, FakeKind::Chain), 32 * kMiB), true, 0,
                    24 * kMiB, "Sector 0 holds the data written to sector 65536"},
        StampedCase{"LimboZeros", fakeCard(32, 20 * kMiB, FakeKind::Limbo), false, 20 * kMiB,
                    std::nullopt,
                    "Sector 40960 reads as all 0x00, not the data written to it, and so do the "
                    "next 24575 sectors"},
        StampedCase{"LimboGarbage",
                    fakeCard(32, 10 * kMiB, FakeKind::Limbo, LimboReadBack::Garbage), false,
                    10 * kMiB, std::nullopt,
                    "Sector 20480 holds neither its own data nor another sector's"},
        StampedCase{"LimboCached", withCache(fakeCard(32, 12 * kMiB, FakeKind::Limbo), 2 * kMiB),
                    false, 12 * kMiB, std::nullopt, "Sector 24576 reads as all 0x00"}),
    [](const auto& param) { return std::string(param.param.name); });

// Drops the writes to [dropFrom, dropTo) and flips one bit of every read of flipAt.
class LossyDevice final : public storage::BlockDevice {
public:
    // All three positions are byte offsets. The range is tested against the start of each sector,
    // so its bounds should lie on multiples of 512; flipAt may be any byte. The inner device is
    // only borrowed and must outlive this one.
    LossyDevice(storage::BlockDevice& inner, std::uint64_t dropFrom, std::uint64_t dropTo,
                std::uint64_t flipAt)
        : m_inner(inner), m_dropFrom(dropFrom), m_dropTo(dropTo), m_flipAt(flipAt) {}
    std::uint64_t sizeBytes() const override { return m_inner.sizeBytes(); }
    std::uint32_t sectorSize() const override { return m_inner.sectorSize(); }
    storage::Result<std::size_t> readAt(std::uint64_t offset,
                                        std::span<std::byte> buffer) override {
        auto moved = m_inner.readAt(offset, buffer);
        // The bound is the count really read, not the buffer size, so a short read never alters
        // bytes that were not filled. The flip is made in the caller's buffer alone: the inner
        // device keeps the right data, and each further read shows the same wrong bit.
        if (moved && offset <= m_flipAt && m_flipAt < offset + *moved) {
            buffer[m_flipAt - offset] ^= std::byte{0x10};
        }
        return moved;
    }
    storage::Result<std::size_t> writeAt(std::uint64_t offset,
                                         std::span<const std::byte> buffer) override {
        // Each sector is passed on by itself, so a write that crosses an edge of the range loses
        // only the sectors inside it. The buffer must be a whole number of 512-byte sectors,
        // because subspan needs 512 bytes left at each step.
        for (std::size_t at = 0; at < buffer.size(); at += 512) {
            const std::uint64_t here = offset + at;
            if (here < m_dropFrom || here >= m_dropTo) {
                auto moved = m_inner.writeAt(here, buffer.subspan(at, 512));
                if (!moved) {
                    return moved;
                }
            }
        }
        // The full size is reported even when sectors were dropped: the loss is silent, and only
        // the verify can find it.
        return buffer.size();
    }

private:
    storage::BlockDevice& m_inner;
    std::uint64_t m_dropFrom;
    std::uint64_t m_dropTo;
    std::uint64_t m_flipAt;
};

// The first run fills the card directly, so the sectors dropped in the second run still hold valid
// stamps of run 1. That is what separates a lost write from garbage.
TEST(StampedPatternTest, TellsAnEarlierRunsDataAndChangedBitsFromOwnData) {
    MemoryDevice card(fakeCard(4, 0, FakeKind::Wrap));
    const engines::TestOptions options = goOnAfterErrors();
    {
        engines::DiagJob first = stampedJob(card, options, 1);
        RecordingDiagSink sink;
        ASSERT_EQ(engines::DiagThreadProc(first, sink), engines::DiagEnd::Finished);
        ASSERT_TRUE(sink.errors.empty());
    }
    // Drops the three sectors from 1 MiB, which is sector 2048, and flips a bit in byte 100 of the
    // sector at 2 MiB, sector 4096.
    LossyDevice lossy(card, 1 * kMiB, 1 * kMiB + 3 * 512, 2 * kMiB + 100);
    engines::DiagJob second = stampedJob(lossy, options, 2);
    RecordingDiagSink sink;

    ASSERT_EQ(engines::DiagThreadProc(second, sink), engines::DiagEnd::Finished);

    // Three neighbouring sectors with the same fault make one error with a count of 3; the changed
    // bit is an error of its own.
    ASSERT_EQ(sink.errors.size(), 2u);
    EXPECT_EQ(sink.errors[0].sector, 2048u);
    EXPECT_EQ(sink.errors[0].sectors, 3u);
    EXPECT_EQ(sink.errors[0].message,
              "Sector 2048 holds data of an earlier write: this write was lost, and so do the "
              "next 2 sectors");
    EXPECT_EQ(sink.errors[1].message, "Sector 4096 holds its own data with 1 bits changed");
    ASSERT_EQ(sink.summaries.size(), 1u);
    // 4 MiB is 8192 sectors, less the three lost and the one with a changed bit.
    EXPECT_EQ(sink.summaries[0].goodSectors, 8192u - 4u);
    EXPECT_EQ(sink.summaries[0].goodBelowBytes, 1 * kMiB);
    EXPECT_FALSE(sink.summaries[0].aliasSeen);
}

// Stopped by the first finding, as the options say: the sharing is named, the capacity is not
// guessed from a pass that did not see the whole card.
TEST(StampedPatternTest, AFirstErrorStopNamesTheSharingButNoCapacity) {
    MemoryDevice card(fakeCard(32, 8 * kMiB, FakeKind::Wrap));
    engines::TestOptions options; // StopAtError 1
    options.QuickTest = 0;
    engines::DiagJob job = stampedJob(card, options, 5);
    RecordingDiagSink sink;

    ASSERT_EQ(engines::DiagThreadProc(job, sink), engines::DiagEnd::StoppedByErrors);

    ASSERT_EQ(sink.errors.size(), 1u);
    // The 8 MiB of real storage is 16384 sectors. Even when stopping at the first error, the
    // finding covers the whole run of sectors alike, not just the first one.
    EXPECT_EQ(sink.errors[0].sectors, 16384u);
    // A run stopped by errors still delivers its summary, marked as not complete.
    ASSERT_EQ(sink.summaries.size(), 1u);
    EXPECT_FALSE(sink.summaries[0].complete);
    EXPECT_TRUE(sink.summaries[0].aliasSeen);
    EXPECT_FALSE(sink.summaries[0].storedBytes);
    const std::string lines = engines::DescribeStampSummary(sink.summaries[0]);
    EXPECT_NE(lines.find("Sectors share storage: the card is fake."), std::string::npos);
    EXPECT_EQ(lines.find("Fake capacity"), std::string::npos);
}

TEST(StampedPatternTest, EveryRunWritesOtherData) {
    MemoryDevice card(fakeCard(1, 0, FakeKind::Wrap));
    const engines::TestOptions options = goOnAfterErrors();
    std::vector<std::byte> before;
    for (const std::uint64_t run : {10u, 11u}) {
        engines::DiagJob job = stampedJob(card, options, run);
        RecordingDiagSink sink;
        ASSERT_EQ(engines::DiagThreadProc(job, sink), engines::DiagEnd::Finished);
        EXPECT_TRUE(sink.errors.empty());
        // In the first round the copy is still empty, so this holds trivially; the second round
        // compares the data of run 11 with that of run 10.
        EXPECT_NE(card.contents(), before);
        before = card.contents();
    }
    // No two sectors alike.
    EXPECT_NE(std::vector<std::byte>(before.begin(), before.begin() + 512),
              std::vector<std::byte>(before.begin() + 512, before.begin() + 1024));
}

// Stamps made ahead on the helper thread are the ones asked for, or made anew when the caller
// asks for others; the buffer handed out before stays as it was.
TEST(StampAheadTest, HandsOutTheStampsAskedFor) {
    constexpr std::size_t kBytes = 64 * 1024;
    struct Step {
        std::uint64_t ahead; // makeNext(ahead) before stamps(asked); ~0: no makeNext
        std::uint64_t asked;
        std::size_t bytes;
    };
    // In order: nothing made ahead, a matching request, a wrong guess (2 * kBytes made, 5 * kBytes
    // asked), a shorter length, a full length again after the short one, and a new offset with
    // nothing made ahead.
    const Step steps[] = {
        {~0ull, 0, kBytes},
        {kBytes, kBytes, kBytes},
        {2 * kBytes, 5 * kBytes, kBytes},
        {3 * kBytes, 3 * kBytes, 4096},
        {4 * kBytes, 4 * kBytes, kBytes},
        {~0ull, 9 * kBytes, 512},
    };
    engines::StampAhead ahead(kBytes, 4096);
    std::vector<std::byte> expected(kBytes), previousCopy;
    std::span<std::byte> previous;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.asked);
        if (step.ahead != ~0ull) {
            ahead.makeNext(step.ahead, step.bytes, 7);
        }
        // The span is a view of memory that the StampAhead object owns, not a copy.
        const std::span<std::byte> got = ahead.stamps(step.asked, step.bytes, 7);
        ASSERT_EQ(got.size(), step.bytes);
        // Made ahead or now, the new stamps went into the other buffer.
        EXPECT_TRUE(std::equal(previous.begin(), previous.end(), previousCopy.begin()));
        // The reference is filled directly for the same offset and run number, so stamps left from
        // a wrong guess would show as a difference.
        engines::FillSurfaceStamps(std::span(expected).first(step.bytes), step.asked, 7);
        EXPECT_TRUE(std::equal(got.begin(), got.end(), expected.begin()));
        previous = got;
        // Copied now, since the view alone could not show whether the next round's makeNext or
        // stamps call overwrote the buffer. In the first round both are empty and the comparison
        // above passes trivially.
        previousCopy.assign(got.begin(), got.end());
    }
}

} // namespace
} // namespace quilvorn::testing
