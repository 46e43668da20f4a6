// The class check that keeps the card's data: the card holds every byte as before after a
// whole run and after a stop in each phase, the figures match the run that overwrites, and a
// run cut off at a random write (as by a kill: nothing more reaches the card) leaves a journal
// that the next start puts back first.

#include "engines/promise/class_check.h"
#include "engines/promise/promise_check.h"
#include "fake_test_support.h"
#include "support/simulated_media.h"
#include "support/sysfs_tree.h"

#include <cstdio>
#include <gtest/gtest.h>
#include <random>

namespace quilvorn::engines {
namespace {

using testing::JournalDirectory;
using testing::MemoryDevice;
using testing::SimCardConfig;

constexpr std::uint64_t kMiB = 1ull << 20;

SimCardConfig paced(std::uint64_t size, std::uint64_t writeRate) {
    SimCardConfig config;
    config.advertisedBytes = size;
    config.writeBandwidthBytesPerSecond = writeRate;
    return config;
}

ClassParams keeping(storage::BlockDevice& device, const JournalDirectory& journals) {
    ClassParams params;
    params.device = &device;
    params.keepData = true;
    params.journalDirectory = journals.path();
    params.devicePath = "/dev/loop0";
    params.classes = ClassesUpTo(*ClassNamed("U3"));
    return params;
}

bool has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

TEST(ClassKeepTest, AWholeRunMeasuresAsTheOverwritingOneAndLeavesTheCardAsItWas) {
    MemoryDevice device(paced(24 * kMiB, 14'000'000));
    testing::fillDistinct(device);
    const std::vector<std::byte> before = device.contents();
    JournalDirectory journals;
    ClassParams params = keeping(device, journals);
    params.bytes = 16 * kMiB;
    PromiseProgress progress;
    params.progress = &progress;

    const ClassReport report = RunClassCheck(params);

    ASSERT_EQ(report.end, PromiseEnd::Finished) << report.error;
    EXPECT_TRUE(report.keptData);
    EXPECT_EQ(report.regionBytes, 16 * kMiB);
    EXPECT_EQ(report.savedBytes, 16 * kMiB);
    EXPECT_EQ(report.subUnits.size(), 4u);
    // Not slower than the card's pace: saving the data first costs the measurement nothing.
    // Somewhat faster is the simulated card's clock, which lets a request that arrives a few
    // milliseconds late start where the last one ended (more so in a slow sanitizer build).
    EXPECT_GE(report.minimumRate, 14 * 0.95);
    EXPECT_LE(report.minimumRate, 14 * 1.10);
    ASSERT_EQ(report.verdicts.size(), 2u);
    EXPECT_EQ(report.verdicts[0].verdict, ClassVerdict::Met);    // U1
    EXPECT_EQ(report.verdicts[1].verdict, ClassVerdict::NotMet); // U3
    EXPECT_TRUE(device.contents() == before);
    EXPECT_EQ(journals.files(), 0u);
    EXPECT_TRUE(report.keptJournal.empty());
    const auto lines = DescribeClass(report, false);
    EXPECT_EQ(lines.back(), "The card's data went back: 16 MB as they were before the check.");
}

// Stopped while saving, nothing was written; while writing, what was written goes back.
TEST(ClassKeepTest, AStopInEachPhaseLeavesTheCardAsItWas) {
    for (const PromisePhase phase : {PromisePhase::Saving, PromisePhase::Writing}) {
        SCOPED_TRACE(PromisePhaseText(phase));
        MemoryDevice device(paced(16 * kMiB, 32'000'000));
        testing::fillDistinct(device, 3);
        const std::vector<std::byte> before = device.contents();
        JournalDirectory journals;
        ClassParams params = keeping(device, journals);
        PromiseProgress progress;
        std::atomic<int> stop{0};
        params.progress = &progress;
        params.stop = &stop;
        std::atomic<bool> done{false};
        std::thread stopper([&] {
            while (!done && !(progress.phase.load() == static_cast<int>(phase) &&
                              progress.bytesDone.load() >= 4 * kMiB)) {
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
            stop = 1;
        });
        const ClassReport report = RunClassCheck(params);
        done = true;
        stopper.join();

        EXPECT_EQ(report.end, PromiseEnd::Stopped) << report.error;
        EXPECT_TRUE(report.verdicts.empty());
        EXPECT_TRUE(device.contents() == before);
        EXPECT_EQ(journals.files(), 0u);
        EXPECT_EQ(report.dataLine, phase == PromisePhase::Saving
                                       ? "Nothing on the card was overwritten."
                                       : "The card's data went back: 16 MB as they were before "
                                         "the check.");
    }
}

// Takes writes until it is cut off, then refuses every one: what a kill leaves on the card.
class CutOff final : public storage::ForwardingDevice {
public:
    CutOff(storage::BlockDevice& device, std::uint64_t writes)
        : ForwardingDevice(device), m_left(writes) {}
    storage::Result<std::size_t> writeAt(std::uint64_t offset,
                                         std::span<const std::byte> data) override {
        if (m_left == 0) {
            return storage::fail(ENODEV, storage::IoOp::Write, offset);
        }
        --m_left;
        return ForwardingDevice::writeAt(offset, data);
    }

private:
    std::uint64_t m_left;
};

// Cut at a random write of the measuring or the putting back: the next start puts the card's
// data back before it saves anything, and ends with the card as it was.
TEST(ClassKeepTest, ARunCutOffAtARandomWriteIsPutBackByTheNextStart) {
    const std::uint64_t seed = std::random_device{}();
    std::printf("seed %llu\n", static_cast<unsigned long long>(seed));
    std::mt19937_64 random(seed);
    // 16 MiB: 32 units written, then 4 places put back.
    constexpr std::uint64_t kWrites = 32 + 4;
    for (int i = 0; i < 6; ++i) {
        const std::uint64_t cut =
            std::uniform_int_distribution<std::uint64_t>(1, kWrites - 1)(random);
        SCOPED_TRACE("cut after " + std::to_string(cut) + " writes, seed " + std::to_string(seed));
        MemoryDevice device(paced(16 * kMiB, 0));
        testing::fillDistinct(device, 5 + i);
        const std::vector<std::byte> before = device.contents();
        JournalDirectory journals;
        CutOff cutOff(device, cut);
        ClassParams params = keeping(cutOff, journals);
        const ClassReport killed = RunClassCheck(params);
        ASSERT_EQ(killed.end, PromiseEnd::Failed);
        ASSERT_EQ(journals.files(), 1u) << killed.error;
        EXPECT_FALSE(device.contents() == before);

        std::vector<std::pair<std::string, bool>> notes;
        params = keeping(device, journals);
        params.note = [&](const std::string& line, bool fine) { notes.emplace_back(line, fine); };
        const ClassReport next = RunClassCheck(params);

        ASSERT_EQ(next.end, PromiseEnd::Finished) << next.error;
        ASSERT_EQ(notes.size(), 1u);
        EXPECT_TRUE(has(notes[0].first, "An earlier check of this card did not end;"))
            << notes[0].first;
        EXPECT_TRUE(notes[0].second);
        EXPECT_TRUE(device.contents() == before);
        EXPECT_EQ(journals.files(), 0u);
    }
}

TEST(ClassKeepTest, TheCheckSaysWhatItKeeps) {
    PromiseRequest request;
    request.kind = PromiseKind::Class;
    request.device = "/dev/sdz";
    request.keepData = true;
    const PromiseCheck kept(request);
    EXPECT_FALSE(kept.destroysData());
    EXPECT_EQ(kept.consent("/dev/sdz (Card 31.9 GB)"),
              "The test saves the first 1073 MB of /dev/sdz (Card 31.9 GB) on this computer, "
              "writes over them and puts them back when it ends.");
    EXPECT_EQ(kept.startLine(), "Class check on /dev/sdz; its data goes back at the end.");
    request.keepData = false;
    EXPECT_TRUE(PromiseCheck(request).destroysData());
}

// The question names what is saved: the region, or the whole card when it is smaller.
TEST(ClassKeepTest, TheQuestionNamesNoMoreThanTheCardHolds) {
    const std::pair<std::uint64_t, const char*> cases[] = {{300ull * 2048, "314 MB"},
                                                           {64ull * 1024 * 2048, "1073 MB"}};
    for (const auto& [sectors, saved] : cases) {
        SCOPED_TRACE(saved);
        testing::SysfsTree tree(
            {testing::FakeBlockDevice{"sdb", "usb", true, sectors, "Generic", "Reader", {}, {}}});
        PromiseRequest request;
        request.kind = PromiseKind::Class;
        request.keepData = true;
        request.device = (tree.roots().dev / "sdb").string();
        request.roots = tree.roots();
        EXPECT_EQ(PromiseCheck(request).consent("the card"),
                  std::string("The test saves the first ") + saved +
                      " of the card on this computer, writes over them and puts them back when "
                      "it ends.");
    }
}

} // namespace
} // namespace quilvorn::engines
