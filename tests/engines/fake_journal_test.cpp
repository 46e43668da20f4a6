// The undo journal: what goes back, in which order, after a torn write, after a replay that was
// cut short, and what an unfinished check leaves for the next one.

#include "engines/fake/journal_recovery.h"
#include "engines/fake/stamp.h"
#include "engines/fake/undo_journal.h"
#include "fake_test_support.h"

#include <fstream>
#include <gtest/gtest.h>

namespace quilvorn::testing {
namespace {

using engines::JournalHeader;
using engines::UndoJournal;

constexpr std::uint64_t kMiB = kMiBytes;
constexpr std::uint64_t kSalt = 0xfeedull;

storage::AlignedBuffer readPlace(storage::BlockDevice& device, std::uint64_t offset,
                                 std::size_t size) {
    storage::AlignedBuffer buffer(size);
    EXPECT_TRUE(device.readAt(offset, buffer.span()));
    return buffer;
}

// Saves the place as it is, then writes stamps over it: what the check does to each place.
void overwrite(UndoJournal& journal, storage::BlockDevice& device, std::uint64_t offset,
               std::size_t size = 4096) {
    auto saved = readPlace(device, offset, size);
    ASSERT_TRUE(journal.save(offset, saved.span()));
    ASSERT_TRUE(journal.sync());
    engines::FillStamps(saved.span(), kSalt, offset, 1);
    ASSERT_TRUE(device.writeAt(offset, saved.span()));
}

JournalHeader headerFor(storage::BlockDevice& device, const std::string& path = "memory") {
    return {kSalt, device.sizeBytes(), device.sectorSize(), path};
}

// A device that refuses every write after a number of them, as a card pulled out does.
class FailingAfter final : public storage::BlockDevice {
public:
    FailingAfter(storage::BlockDevice& device, int writes) : m_device(device), m_left(writes) {}
    std::uint64_t sizeBytes() const override { return m_device.sizeBytes(); }
    std::uint32_t sectorSize() const override { return m_device.sectorSize(); }
    storage::Result<std::size_t> readAt(std::uint64_t o, std::span<std::byte> b) override {
        return m_left > 0 ? m_device.readAt(o, b) : storage::fail(ENODEV, storage::IoOp::Read, o);
    }
    storage::Result<std::size_t> writeAt(std::uint64_t o, std::span<const std::byte> b) override {
        if (m_left-- <= 0) {
            return storage::fail(ENODEV, storage::IoOp::Write, o);
        }
        return m_device.writeAt(o, b);
    }

private:
    storage::BlockDevice& m_device;
    int m_left;
};

// On a card whose addresses repeat every 4 MiB, 1 MiB and 5 MiB are one place: saved in the
// order they were overwritten and put back last saved first, the place ends as it began.
TEST(UndoJournalTest, SharedStorageGetsItsTrueOriginalBack) {
    MemoryDevice device(fakeCard(16, 4 * kMiB, FakeKind::Wrap));
    fillDistinct(device);
    const std::uint64_t before = readBackHash(device);
    JournalDirectory dir;
    auto journal = UndoJournal::create(dir.path() / "j", headerFor(device));
    ASSERT_TRUE(journal) << journal.error().message();

    overwrite(*journal, device, 1 * kMiB);
    overwrite(*journal, device, 5 * kMiB); // saves 1 MiB's stamps, not the original
    overwrite(*journal, device, 9 * kMiB);
    const auto outcome = journal->replay(device);

    EXPECT_TRUE(outcome.complete());
    EXPECT_EQ(outcome.restored, 3u);
    EXPECT_TRUE(journal->finished());
    EXPECT_EQ(readBackHash(device), before);
    EXPECT_TRUE(journal->remove());
    EXPECT_EQ(dir.files(), 0u);
}

// The program died while appending: the torn record guarded no overwrite and is dropped.
TEST(UndoJournalTest, ATornLastRecordEndsTheJournal) {
    MemoryDevice device(fakeCard(4, 0, FakeKind::Wrap));
    JournalDirectory dir;
    const auto file = dir.path() / "j";
    {
        auto journal = UndoJournal::create(file, headerFor(device, "/dev/quilvorn-x"));
        ASSERT_TRUE(journal);
        overwrite(*journal, device, 0);
        overwrite(*journal, device, 8192);
    }
    for (const std::uintmax_t cut : {1u, 100u, 4000u}) {
        SCOPED_TRACE(cut);
        const auto full = std::filesystem::file_size(file);
        std::filesystem::copy_file(file, dir.path() / "torn",
                                   std::filesystem::copy_options::overwrite_existing);
        std::filesystem::resize_file(dir.path() / "torn", full - cut);
        auto torn = UndoJournal::open(dir.path() / "torn");
        ASSERT_TRUE(torn) << torn.error().message();
        EXPECT_EQ(torn->header().devicePath, "/dev/quilvorn-x");
        EXPECT_EQ(torn->header().salt, kSalt);
        ASSERT_EQ(torn->entries().size(), 1u);
        EXPECT_EQ(torn->entries()[0].offset, 0u);
    }
    std::filesystem::resize_file(file, 20);
    EXPECT_FALSE(UndoJournal::open(file)) << "a journal without its header";
}

// A replay cut short (the card went away) goes on where it stopped at the next start.
TEST(UndoJournalTest, AReplayCutShortGoesOnWhereItStopped) {
    MemoryDevice device(fakeCard(16, 0, FakeKind::Wrap));
    fillDistinct(device);
    const std::uint64_t before = readBackHash(device);
    JournalDirectory dir;
    const auto file = engines::JournalFileFor(dir.path(), kSalt);
    {
        auto journal = UndoJournal::create(file, headerFor(device, "/dev/quilvorn-y"));
        ASSERT_TRUE(journal);
        for (std::uint64_t place = 0; place < 200; ++place) {
            overwrite(*journal, device, place * 65536);
        }
        FailingAfter pulled(device, 130);
        const auto cut = journal->replay(pulled);
        EXPECT_FALSE(cut.complete());
        EXPECT_EQ(cut.firstError.code, ENODEV);
        EXPECT_FALSE(journal->finished());
    }
    auto reopened = UndoJournal::open(file);
    ASSERT_TRUE(reopened);
    EXPECT_EQ(reopened->pendingEntries(), 200u - 130u);

    const auto leftovers = engines::RecoverLeftoverJournals(dir.path(), "/dev/quilvorn-y", device);

    ASSERT_EQ(leftovers.size(), 1u);
    EXPECT_EQ(leftovers[0].outcome, engines::LeftoverOutcome::Restored)
        << engines::DescribeLeftover(leftovers[0]);
    EXPECT_EQ(readBackHash(device), before);
    EXPECT_EQ(dir.files(), 0u);
}

TEST(UndoJournalTest, ALeftoverGoesBackOnlyOntoItsOwnCard) {
    JournalDirectory dir;
    MemoryDevice card(fakeCard(8, 0, FakeKind::Wrap));
    fillDistinct(card, 1);
    MemoryDevice other(fakeCard(8, 0, FakeKind::Wrap));
    fillDistinct(other, 2);
    const std::uint64_t cardBefore = readBackHash(card);
    const std::uint64_t otherBefore = readBackHash(other);
    {
        auto journal = UndoJournal::create(engines::JournalFileFor(dir.path(), kSalt),
                                           headerFor(card, "/dev/c"));
        ASSERT_TRUE(journal);
        overwrite(*journal, card, 0);
        overwrite(*journal, card, 1 * kMiB);
    }

    // Another card in the same reader: no stamp of that check on it, so nothing is written.
    const auto onOther = engines::RecoverLeftoverJournals(dir.path(), "/dev/c", other);
    ASSERT_EQ(onOther.size(), 1u);
    EXPECT_EQ(onOther[0].outcome, engines::LeftoverOutcome::NotThisCard);
    EXPECT_EQ(other.writeCalls(), 0u);
    EXPECT_EQ(readBackHash(other), otherBefore);
    EXPECT_EQ(dir.files(), 1u);

    // Another device path, or a card of another size, does not even look.
    EXPECT_TRUE(engines::RecoverLeftoverJournals(dir.path(), "/dev/d", card).empty());
    MemoryDevice bigger(fakeCard(16, 0, FakeKind::Wrap));
    EXPECT_TRUE(engines::RecoverLeftoverJournals(dir.path(), "/dev/c", bigger).empty());

    const auto onCard = engines::RecoverLeftoverJournals(dir.path(), "/dev/c", card);
    ASSERT_EQ(onCard.size(), 1u);
    EXPECT_EQ(onCard[0].outcome, engines::LeftoverOutcome::Restored);
    EXPECT_EQ(readBackHash(card), cardBefore);
    EXPECT_EQ(dir.files(), 0u);
}

// Killed after saving but before writing: the card holds what was saved, nothing to do.
TEST(UndoJournalTest, AJournalOfNothingOverwrittenIsDropped) {
    JournalDirectory dir;
    MemoryDevice card(fakeCard(8, 0, FakeKind::Wrap));
    fillDistinct(card);
    {
        auto journal = UndoJournal::create(engines::JournalFileFor(dir.path(), kSalt),
                                           headerFor(card, "/dev/c"));
        ASSERT_TRUE(journal);
        auto saved = readPlace(card, 4096, 4096);
        ASSERT_TRUE(journal->save(4096, saved.span()));
        ASSERT_TRUE(journal->sync());
    }
    const auto leftovers = engines::RecoverLeftoverJournals(dir.path(), "/dev/c", card);
    ASSERT_EQ(leftovers.size(), 1u);
    EXPECT_EQ(leftovers[0].outcome, engines::LeftoverOutcome::NothingToDo);
    EXPECT_EQ(card.writeCalls(), 0u);
    EXPECT_EQ(dir.files(), 0u);
}

} // namespace
} // namespace quilvorn::testing
