// The evidence of a run (report, paste block, bad-block list) from diagnosis runs over cards
// in memory with known faults, read back and compared with the faults put there.

#include "diag_test_support.h"
#include "engines/diag/diag_job.h"
#include "engines/report/bad_block_list.h"
#include "engines/report/evidence_report.h"
#include "engines/report/paste_block.h"
#include "engines/report/test_evidence.h"
#include "support/simulated_media.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <random>
#include <set>
#include <sstream>
#include <unistd.h>

namespace quilvorn::testing {
namespace {

namespace fs = std::filesystem;

bool has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

engines::TestOptions goOnAfterErrors(bool quick = false) {
    engines::TestOptions options;
    options.QuickTest = quick ? 1 : 0;
    options.StopAtError = 0;
    options.ErrLimit = 100;
    return options;
}

struct RecordedRun {
    engines::TestEvidence evidence;
    RecordingDiagSink sink; // what the front end received through the recorder
};

// Runs job through a recorder and turns what it kept into evidence.
void runRecorded(engines::DiagJob& job, RecordedRun& run,
                 engines::EvidenceTest test = engines::EvidenceTest::Diagnose) {
    engines::DiagRunFacts facts;
    facts.test = test;
    engines::DiagEvidenceRecorder recorder(run.sink);
    recorder.begin(job);
    facts.end = engines::DiagThreadProc(job, recorder);
    facts.options = *job.pOptions;
    facts.device = "/dev/quilvorn-test-card";
    facts.program = "Quilvorn test";
    run.evidence = engines::DiagEvidence(recorder.record(), facts);
}

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

class TempDir {
public:
    TempDir() {
        char name[] = "/tmp/quilvorn-test-evidence-XXXXXX";
        m_path = ::mkdtemp(name);
    }
    ~TempDir() { fs::remove_all(m_path); }
    const fs::path& path() const { return m_path; }

private:
    fs::path m_path;
};

// Read errors at known sectors: every bad sector is named with the read pass that found it,
// the front end still received every event, and the block, the list and the report say so.
TEST(Evidence, ReadErrorsAreNamedWithTheirPassInEveryForm) {
    SimCardConfig card;
    card.advertisedBytes = 1 << 20;
    card.readErrors = {{100 * 512, 102 * 512}, {1000 * 512, 1001 * 512}};
    MemoryDevice device(card);
    const engines::TestOptions options = goOnAfterErrors();
    engines::DiagJob job = WholeDeviceJob(device, options, 0xA5);
    RecordedRun run;
    runRecorded(job, run);

    const engines::TestEvidence& e = run.evidence;
    EXPECT_EQ(run.sink.errors.size(), 3u);
    ASSERT_EQ(e.badRanges.size(), 3u);
    const std::vector<std::uint64_t> sectors = {100, 101, 1000};
    for (std::size_t i = 0; i < sectors.size(); ++i) {
        EXPECT_EQ(e.badRanges[i].firstSector, sectors[i]);
        EXPECT_EQ(e.badRanges[i].sectors, 1u);
        EXPECT_EQ(e.badRanges[i].pass, "pass 2 of 2 (read 0xA5)");
        EXPECT_TRUE(has(e.badRanges[i].found, "read failed")) << e.badRanges[i].found;
    }
    EXPECT_FALSE(e.clean);
    EXPECT_EQ(e.verdict, "The card is faulty: 3 bad sectors found.");
    EXPECT_FALSE(e.realBytes);
    ASSERT_EQ(e.speeds.size(), 2u);
    EXPECT_TRUE(e.speeds[0].writes);
    EXPECT_EQ(e.speeds[1].bytes, card.advertisedBytes);
    EXPECT_TRUE(e.speeds[1].complete);

    const std::string block = engines::PasteBlock(e);
    EXPECT_TRUE(has(block, "First bad address: byte 51200 (sector 100)\n")) << block;
    EXPECT_TRUE(has(block, "Found: The card is faulty: 3 bad sectors found.\n")) << block;
    EXPECT_TRUE(has(block, "Program: Quilvorn test\n")) << block;
    EXPECT_TRUE(has(block, "Speed: write ")) << block;
    EXPECT_LE(std::count(block.begin(), block.end(), '\n'), 16);

    // 4096-byte blocks: sectors 100-101 lie in block 12, sector 1000 in block 125.
    std::vector<std::uint64_t> blocks;
    engines::ForEachBadBlock(e, 4096, [&](std::uint64_t b) { blocks.push_back(b); });
    EXPECT_EQ(blocks, (std::vector<std::uint64_t>{12, 125}));
    const std::string csv = engines::BadBlocksCsv(e, 1024);
    EXPECT_TRUE(has(csv, "\n50,50,100,100,pass 2 of 2 (read 0xA5),read failed: ")) << csv;

    TempDir dir;
    const auto outcome = engines::WriteEvidenceReport((dir.path() / "card.html").string(), e);
    ASSERT_EQ(outcome.status, engines::SpeedReportStatus::Saved) << outcome.message;
    const std::string html = readFile(dir.path() / "card.html");
    EXPECT_TRUE(has(html, "<td>1000</td><td>512000-512511</td><td>pass 2 of 2 (read 0xA5)</td>"))
        << html;
    EXPECT_FALSE(has(html, "surface.png"));
    EXPECT_FALSE(fs::exists(dir.path() / "cardsurface.png"));
}

// A verify mismatch names the byte that was expected and the one found, and the first bad
// address is that sector's.
TEST(Evidence, AMismatchNamesExpectedAndFoundBytes) {
    SimCardConfig card;
    card.advertisedBytes = 1 << 20;
    card.corrupt = {{300 * 512 + 7, 300 * 512 + 8}};
    MemoryDevice device(card);
    const engines::TestOptions options = goOnAfterErrors();
    engines::DiagJob job = WholeDeviceJob(device, options, 0xFF);
    RecordedRun run;
    runRecorded(job, run);

    ASSERT_EQ(run.evidence.badRanges.size(), 1u);
    const std::string block = engines::PasteBlock(run.evidence);
    EXPECT_TRUE(has(block, "First bad address: byte 153600 (sector 300)\n")) << block;
    EXPECT_TRUE(has(block, "Found there: verify failed: expected 0xFF, read 0x")) << block;
}

// A fake card under the stamped pattern: the sharing in the report's words, the real capacity
// measured, and the part past it bad.
TEST(Evidence, AStampedRunOnAFakeNamesTheSharingAndTheRealCapacity) {
    SimCardConfig card;
    card.advertisedBytes = 2 << 20;
    card.realBytes = 1 << 20;
    card.fake = FakeKind::Wrap;
    MemoryDevice device(card);
    const engines::TestOptions options = goOnAfterErrors();
    engines::DiagJob job = WholeDeviceJob(device, options, 0);
    engines::SetStampedTestPasses(job, options, 5, 1);
    RecordedRun run;
    runRecorded(job, run);

    const engines::TestEvidence& e = run.evidence;
    ASSERT_TRUE(e.realBytes);
    EXPECT_EQ(*e.realBytes, card.realBytes);
    EXPECT_TRUE(has(e.verdict, "The card is fake: it holds about 1 MB, not 2 MB.")) << e.verdict;
    ASSERT_FALSE(e.aliasing.empty());
    EXPECT_EQ(engines::DescribeAlias(e.aliasing.front()),
              "sector 0 holds what was written to sector 2048, and so on for the next 2047 "
              "sectors");
    std::uint64_t bad = 0;
    for (const auto& [first, end] : engines::MergedSectors(e.badRanges)) {
        bad += end - first;
    }
    EXPECT_GE(bad, 2048u);
    const std::string html = engines::EvidenceReportText(e, "card");
    EXPECT_TRUE(has(html, "<li>sector 0 holds what was written to sector 2048")) << html;
    EXPECT_TRUE(has(html, "<img src=\"cardsurface.png\""));
}

// A clean run says what it verified; a run that stopped is never clean.
TEST(Evidence, OnlyARunThatEndedCleanIsClean) {
    SimCardConfig card;
    card.advertisedBytes = 1 << 20;
    MemoryDevice device(card);
    struct Case {
        engines::DiagEnd end;
        bool cardSilent;
        bool unreadableTail;
        bool clean;
        const char* verdict;
    };
    for (const Case& c : std::vector<Case>{
             {engines::DiagEnd::Finished, false, false, true,
              "No errors found: every sector was written and read back as written."},
             {engines::DiagEnd::Finished, false, true, false,
              "The card is faulty: it cannot be read to the end of the size it advertises."},
             {engines::DiagEnd::Aborted, false, false, false,
              "The test was stopped by its user before its end. What follows was not tested."},
             {engines::DiagEnd::Aborted, true, false, false,
              "Test ended because the card stopped answering. What follows the last answer was "
              "not tested."},
             {engines::DiagEnd::MediumRemoved, false, false, false,
              "The card was removed before the test's end. What follows was not tested."},
         }) {
        const engines::TestOptions options = goOnAfterErrors();
        engines::DiagJob job = WholeDeviceJob(device, options, 0);
        RecordingDiagSink sink;
        engines::DiagEvidenceRecorder recorder(sink);
        recorder.begin(job);
        ASSERT_EQ(engines::DiagThreadProc(job, recorder), engines::DiagEnd::Finished);
        engines::DiagRunFacts facts;
        facts.end = c.end;
        facts.cardSilent = c.cardSilent;
        facts.unreadableTail = c.unreadableTail;
        facts.options = options;
        const engines::TestEvidence e = engines::DiagEvidence(recorder.record(), facts);
        EXPECT_EQ(e.clean, c.clean) << c.verdict;
        EXPECT_EQ(e.verdict, c.verdict);
    }
}

// A run that stops at its first error times the pass it cut short up to where it stopped, and
// its verdict says what was not tested.
TEST(Evidence, APassCutShortIsTimedToWhereItStopped) {
    SimCardConfig card;
    card.advertisedBytes = 1 << 20;
    card.readErrors = {{600 * 512, 601 * 512}};
    MemoryDevice device(card);
    engines::TestOptions options = goOnAfterErrors();
    options.StopAtError = 1;
    engines::DiagJob job = WholeDeviceJob(device, options, 0x11);
    RecordedRun run;
    runRecorded(job, run);

    const engines::TestEvidence& e = run.evidence;
    ASSERT_EQ(e.speeds.size(), 2u);
    EXPECT_TRUE(e.speeds[0].complete);
    EXPECT_FALSE(e.speeds[1].complete);
    EXPECT_EQ(e.speeds[1].bytes, 601u * 512); // up to and with the sector that ended it
    EXPECT_EQ(e.verdict, "The test stopped at the first error, with 1 bad sector found. What "
                         "follows was not tested.");
    EXPECT_FALSE(e.clean);
}

// Quick mode: an error stands for its whole block (63 sectors), the last one up to the end.
TEST(Evidence, AQuickTestErrorCoversItsBlock) {
    SimCardConfig card;
    card.advertisedBytes = 1 << 20; // 2048 sectors: 32 blocks of 63 and a tail of 32
    card.readErrors = {{70 * 512, 71 * 512}, {2040 * 512, 2041 * 512}};
    MemoryDevice device(card);
    const engines::TestOptions options = goOnAfterErrors(true);
    engines::DiagJob job = WholeDeviceJob(device, options, 0);
    engines::SetQuickTestPasses(job);
    RecordedRun run;
    runRecorded(job, run, engines::EvidenceTest::QTest);

    const auto& ranges = run.evidence.badRanges;
    ASSERT_EQ(ranges.size(), 4u); // found by both read passes
    EXPECT_EQ(ranges[0].firstSector, 63u);
    EXPECT_EQ(ranges[0].sectors, 63u);
    EXPECT_EQ(ranges[0].pass, "pass 2 of 4 (read 0xFF)");
    EXPECT_EQ(ranges[1].firstSector, 2016u);
    EXPECT_EQ(ranges[1].sectors, 32u);
    EXPECT_EQ(ranges[3].pass, "pass 4 of 4 (read 0x00)");
    EXPECT_EQ(run.evidence.verdict, "The card is faulty: 2 bad blocks found.");
    EXPECT_EQ(run.evidence.testName, "Q-Test");
}

// The capacity check's evidence: the part past the real capacity as one bad range, the
// sharing as the report words it, and a sampled list said to be one.
TEST(Evidence, ACapacityCheckGivesTheLostPartAndTheSharing) {
    engines::FakeCheckReport report;
    report.end = engines::FakeCheckEnd::Finished;
    report.judged = true;
    report.verdict = engines::FakeVerdict::Fake;
    report.kind = engines::FakeKindSeen::WrapAround;
    report.advertisedBytes = 64ull << 20;
    report.realBytes = 16ull << 20;
    engines::FakeEvidence alias;
    alias.offset = 32ull << 20;
    alias.seen = {alias.offset, alias.offset + 4096, engines::SectorFate::Alias, 0};
    report.evidence.push_back(alias);
    engines::CapacityFacts facts;
    facts.device = "/dev/quilvorn-test-card";
    const engines::TestEvidence e = engines::CapacityEvidence(report, facts);

    ASSERT_EQ(e.badRanges.size(), 1u);
    EXPECT_EQ(e.badRanges[0].firstSector, 32768u);
    EXPECT_EQ(e.badRanges[0].sectors, 98304u);
    EXPECT_TRUE(e.badRangesSampled);
    ASSERT_EQ(e.aliasing.size(), 1u);
    EXPECT_EQ(engines::DescribeAlias(e.aliasing[0]),
              "sector 65536 holds what was written to sector 0, and so on for the next 7 sectors");
    EXPECT_EQ(e.realBytes, report.realBytes);
    EXPECT_FALSE(e.clean);
    const std::string block = engines::PasteBlock(e);
    EXPECT_TRUE(has(block, "Real capacity: 16 MB (16777216 bytes)\n")) << block;
    EXPECT_TRUE(has(block, "Labelled size: 64 MB (67108864 bytes)\n")) << block;
}

// Bad ranges drawn at random around block edges: the list holds exactly the blocks that some
// bad byte lies in, each once, in order.
TEST(Evidence, GeneratedRangesMapToEveryBlockTheyTouch) {
    const char* fixed = std::getenv("QUILVORN_EVIDENCE_SEED");
    const std::uint32_t seed = fixed ? static_cast<std::uint32_t>(std::strtoul(fixed, nullptr, 10))
                                     : std::random_device{}();
    SCOPED_TRACE("QUILVORN_EVIDENCE_SEED=" + std::to_string(seed));
    std::mt19937 random(seed);
    for (int round = 0; round < 200; ++round) {
        engines::TestEvidence e;
        e.sectorSize = std::uniform_int_distribution<int>(0, 1)(random) ? 512 : 4096;
        const std::uint32_t blockSize = 512u << std::uniform_int_distribution<int>(0, 4)(random);
        const std::uint64_t sectorsPerBlock = std::max<std::uint64_t>(1, blockSize / e.sectorSize);
        std::set<std::uint64_t> truth;
        const int ranges = std::uniform_int_distribution<int>(0, 6)(random);
        for (int i = 0; i < ranges; ++i) {
            engines::BadRange range;
            // Near a block edge, one sector either side, or anywhere.
            const std::uint64_t edge =
                std::uniform_int_distribution<std::uint64_t>(0, 40)(random) * sectorsPerBlock;
            range.firstSector =
                std::max<std::int64_t>(0, static_cast<std::int64_t>(edge) +
                                              std::uniform_int_distribution<int>(-1, 1)(random));
            range.sectors =
                std::uniform_int_distribution<std::uint64_t>(1, 3 * sectorsPerBlock)(random);
            e.badRanges.push_back(range);
            for (std::uint64_t s = range.firstSector; s < range.firstSector + range.sectors; ++s) {
                const std::uint64_t byte = s * e.sectorSize;
                for (std::uint64_t b = byte / blockSize; b <= (byte + e.sectorSize - 1) / blockSize;
                     ++b) {
                    truth.insert(b);
                }
            }
        }
        std::vector<std::uint64_t> listed;
        engines::ForEachBadBlock(e, blockSize, [&](std::uint64_t b) { listed.push_back(b); });
        ASSERT_EQ(listed, std::vector<std::uint64_t>(truth.begin(), truth.end()))
            << "round " << round << ", sector " << e.sectorSize << ", block " << blockSize;
    }
}

// The list goes where it was asked, as CSV when the name ends in .csv, never through a link.
TEST(Evidence, TheListIsWrittenInTheFormItsNameAsks) {
    engines::TestEvidence e;
    e.badRanges.push_back({8, 16, "pass 1 of 1 (read 0x00)", "read failed: \"x\", y"});
    TempDir dir;
    ASSERT_TRUE(engines::WriteBadBlocks((dir.path() / "bad.txt").string(), e, 4096));
    EXPECT_EQ(readFile(dir.path() / "bad.txt"), "1\n2\n");
    ASSERT_TRUE(engines::WriteBadBlocks((dir.path() / "bad.CSV").string(), e, 4096));
    EXPECT_EQ(readFile(dir.path() / "bad.CSV"),
              "first_block,last_block,first_sector,last_sector,pass,found\n"
              "1,2,8,23,pass 1 of 1 (read 0x00),\"read failed: \"\"x\"\", y\"\n");
    fs::create_symlink(dir.path() / "target", dir.path() / "link.txt");
    ASSERT_TRUE(engines::WriteBadBlocks((dir.path() / "link.txt").string(), e, 4096));
    EXPECT_FALSE(fs::exists(dir.path() / "target"));
    EXPECT_FALSE(fs::is_symlink(dir.path() / "link.txt"));
}

// A surface picture given is written beside the report and named in it; mark-up in the texts
// stays text.
TEST(Evidence, TheReportTakesTheSurfacePictureAndEscapesTexts) {
    engines::TestEvidence e;
    e.testName = "Q-Test";
    e.device = "/dev/<b>";
    e.verdict = "a & b";
    TempDir dir;
    const auto outcome = engines::WriteEvidenceReport(
        (dir.path() / "r.html").string(), e, [](int fd) { return ::write(fd, "PNG", 3) == 3; });
    ASSERT_EQ(outcome.status, engines::SpeedReportStatus::Saved);
    EXPECT_TRUE(outcome.surfacePictureWritten);
    EXPECT_EQ(readFile(dir.path() / "rsurface.png"), "PNG");
    const std::string html = readFile(dir.path() / "r.html");
    EXPECT_TRUE(has(html, "<img src=\"rsurface.png\"")) << html;
    EXPECT_TRUE(has(html, "/dev/&lt;b&gt;"));
    EXPECT_TRUE(has(html, "<strong>a &amp; b</strong>"));
    EXPECT_EQ(engines::WriteEvidenceReport((dir.path() / "r.txt").string(), e).status,
              engines::SpeedReportStatus::NotWritten);
}

} // namespace
} // namespace quilvorn::testing
