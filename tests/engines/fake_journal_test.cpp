// The undo journal: what goes back, in which order, after a torn write, after a replay that was
// cut short, what an unfinished check leaves for the next one (found by the card's contents,
// put back only where the card still holds the check's stamps), damaged journals, and a journal
// folder that fills up.

#include "engines/fake/fake_texts.h"
#include "engines/fake/journal_recovery.h"
#include "engines/fake/stamp.h"
#include "engines/fake/undo_journal.h"
#include "fake_test_support.h"

#include <fstream>
#include <gtest/gtest.h>
#include <random>
#include <sys/mount.h>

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

std::vector<engines::LeftoverJournal> recover(const JournalDirectory& dir,
                                              storage::BlockDevice& device) {
    const std::vector<std::filesystem::path> directories = {dir.path()};
    return engines::RecoverLeftoverJournals(directories, device);
}

bool has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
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
// order they were overwritten and put back last saved first, the place ends as it began, also
// when only places holding the check's stamps go back.
TEST(UndoJournalTest, SharedStorageGetsItsTrueOriginalBack) {
    for (const auto scope : {engines::ReplayScope::All, engines::ReplayScope::Stamped}) {
        SCOPED_TRACE(static_cast<int>(scope));
        MemoryDevice device(fakeCard(16, 4 * kMiB, FakeKind::Wrap));
        fillDistinct(device);
        const std::uint64_t before = readBackHash(device);
        JournalDirectory dir;
        auto journal = UndoJournal::create(dir.path() / "j", headerFor(device));
        ASSERT_TRUE(journal) << journal.error().message();

        overwrite(*journal, device, 1 * kMiB);
        overwrite(*journal, device, 5 * kMiB); // saves 1 MiB's stamps, not the original
        overwrite(*journal, device, 9 * kMiB);
        const auto outcome = journal->replay(device, scope);

        EXPECT_TRUE(outcome.complete());
        EXPECT_EQ(outcome.restored, 3u);
        EXPECT_EQ(outcome.leftAlone, 0u);
        EXPECT_TRUE(journal->finished());
        EXPECT_EQ(readBackHash(device), before);
        EXPECT_TRUE(journal->remove());
        EXPECT_EQ(dir.files(), 0u);
    }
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
    {
        // Closed again before the recovery: an open journal is one a check holds.
        auto reopened = UndoJournal::open(file);
        ASSERT_TRUE(reopened);
        EXPECT_EQ(reopened->pendingEntries(), 200u - 130u);
    }

    const auto leftovers = recover(dir, device);

    ASSERT_EQ(leftovers.size(), 1u);
    EXPECT_EQ(leftovers[0].outcome, engines::LeftoverOutcome::Restored)
        << engines::DescribeLeftover(leftovers[0]);
    EXPECT_EQ(readBackHash(device), before);
    EXPECT_EQ(dir.files(), 0u);
}

// The journal is the card's by what the card holds, not by its node or the account whose folder
// holds it: another card of the same size in the reader is left alone, the card at another node
// gets its data back from another account's folder, and a card of another size is not looked at.
TEST(UndoJournalTest, ALeftoverGoesBackOnlyOntoItsOwnCardWhereverItIs) {
    JournalDirectory own;
    JournalDirectory otherAccount;
    MemoryDevice card(fakeCard(8, 0, FakeKind::Wrap));
    fillDistinct(card, 1);
    MemoryDevice other(fakeCard(8, 0, FakeKind::Wrap));
    fillDistinct(other, 2);
    const std::uint64_t cardBefore = readBackHash(card);
    const std::uint64_t otherBefore = readBackHash(other);
    {
        auto journal = UndoJournal::create(engines::JournalFileFor(otherAccount.path(), kSalt),
                                           headerFor(card, "/dev/loop0"));
        ASSERT_TRUE(journal);
        overwrite(*journal, card, 0);
        overwrite(*journal, card, 1 * kMiB);
    }
    const std::vector<std::filesystem::path> directories = {own.path(), otherAccount.path()};

    // Another card in the same reader: no stamp of that check on it, so nothing is written.
    const auto onOther = engines::RecoverLeftoverJournals(directories, other);
    ASSERT_EQ(onOther.size(), 1u);
    EXPECT_EQ(onOther[0].outcome, engines::LeftoverOutcome::NotThisCard);
    EXPECT_TRUE(has(engines::DescribeLeftover(onOther[0]), "of an unfinished check of /dev/loop0"))
        << engines::DescribeLeftover(onOther[0]);
    EXPECT_FALSE(engines::LeftoverIsFine(onOther[0]));
    EXPECT_EQ(other.writeCalls(), 0u);
    EXPECT_EQ(readBackHash(other), otherBefore);
    EXPECT_EQ(otherAccount.files(), 1u);

    MemoryDevice bigger(fakeCard(16, 0, FakeKind::Wrap));
    EXPECT_TRUE(engines::RecoverLeftoverJournals(directories, bigger).empty());

    const auto onCard = engines::RecoverLeftoverJournals(directories, card);
    ASSERT_EQ(onCard.size(), 1u);
    EXPECT_EQ(onCard[0].outcome, engines::LeftoverOutcome::Restored);
    EXPECT_TRUE(engines::LeftoverIsFine(onCard[0]));
    EXPECT_EQ(readBackHash(card), cardBefore);
    EXPECT_EQ(otherAccount.files(), 0u);
}

// Written to since the check was killed (a new file system): what the user wrote stays, what
// still holds the check's stamps goes back, sector by sector, and the message says both.
TEST(UndoJournalTest, WhatWasWrittenSinceTheCheckStays) {
    JournalDirectory dir;
    MemoryDevice card(fakeCard(8, 0, FakeKind::Wrap));
    fillDistinct(card);
    const auto original = card.contents();
    {
        auto journal =
            UndoJournal::create(engines::JournalFileFor(dir.path(), kSalt), headerFor(card));
        ASSERT_TRUE(journal);
        overwrite(*journal, card, 0);
        overwrite(*journal, card, 1 * kMiB);
        overwrite(*journal, card, 2 * kMiB);
        overwrite(*journal, card, 3 * kMiB, 65536);
    }
    // The user's new data: the whole place at 1 MiB, the first half of the one at 3 MiB.
    std::vector<std::byte> mine(32768, std::byte{0x5a});
    std::copy(mine.begin(), mine.begin() + 4096, card.contents().begin() + 1 * kMiB);
    std::copy(mine.begin(), mine.end(), card.contents().begin() + 3 * kMiB);
    auto expected = original;
    std::copy(mine.begin(), mine.begin() + 4096, expected.begin() + 1 * kMiB);
    std::copy(mine.begin(), mine.end(), expected.begin() + 3 * kMiB);

    const auto leftovers = recover(dir, card);

    ASSERT_EQ(leftovers.size(), 1u);
    const auto& leftover = leftovers[0];
    EXPECT_EQ(leftover.outcome, engines::LeftoverOutcome::Restored);
    EXPECT_EQ(leftover.replay.restored, 3u);
    EXPECT_EQ(leftover.replay.leftAlone, 2u);
    EXPECT_EQ(leftover.replay.leftAloneBytes, 4096u + 32768u);
    EXPECT_TRUE(card.contents() == expected) << "the user's data was overwritten";
    const std::string text = engines::DescribeLeftover(leftover);
    EXPECT_TRUE(has(text, "3 places it had overwritten were put back")) << text;
    EXPECT_TRUE(has(text, "2 places (0 MB (36864 bytes)) no longer held that check's data"))
        << text;
    EXPECT_FALSE(engines::LeftoverIsFine(leftover));
    EXPECT_EQ(dir.files(), 0u);
}

// The check stops at each phase in turn and its card then refuses every write, so the check
// cannot put anything back, as when it was killed there: the next check's recovery puts back
// every byte, also on cards whose addresses repeat.
TEST(UndoJournalTest, ACheckCutOffInAnyPhaseIsPutBackByTheNext) {
    // Once armed, takes a few more writes and refuses the rest.
    class Refusing final : public storage::BlockDevice {
    public:
        explicit Refusing(storage::BlockDevice& device) : m_device(device) {}
        std::uint64_t sizeBytes() const override { return m_device.sizeBytes(); }
        std::uint32_t sectorSize() const override { return m_device.sectorSize(); }
        storage::Result<std::size_t> readAt(std::uint64_t o, std::span<std::byte> b) override {
            return m_device.readAt(o, b);
        }
        storage::Result<std::size_t> writeAt(std::uint64_t o,
                                             std::span<const std::byte> b) override {
            if (armed && m_left-- <= 0) {
                return storage::fail(ENODEV, storage::IoOp::Write, o);
            }
            return m_device.writeAt(o, b);
        }
        bool armed = false;

    private:
        storage::BlockDevice& m_device;
        int m_left = 5;
    };
    class CutOff final : public engines::FakeCheckSink {
    public:
        CutOff(Refusing& device, engines::FakePhase phase) : m_device(device), m_phase(phase) {}
        void onCheckPoint(engines::FakePhase phase, std::uint64_t) override {
            m_device.armed = m_device.armed || phase == m_phase;
        }

    private:
        Refusing& m_device;
        engines::FakePhase m_phase;
    };
    using engines::FakePhase;
    const SimCardConfig cards[] = {
        fakeCard(64, 24 * kMiB, FakeKind::Wrap),
        withWindow(fakeCard(128, 62 * kMiB, FakeKind::Window), 2 * kMiB),
        withMask(fakeCard(128, 48 * kMiB, FakeKind::Chain), 64 * kMiB),
    };
    for (const SimCardConfig& config : cards) {
        for (const FakePhase phase :
             {FakePhase::Stamping, FakePhase::Flushing, FakePhase::FindingPeriod,
              FakePhase::FindingWindow, FakePhase::FindingEnd}) {
            SCOPED_TRACE(std::string(engines::FakePhaseText(phase)) + " on a card of " +
                         std::to_string(config.realBytes) + " real bytes");
            MemoryDevice card(config);
            fillDistinct(card);
            const std::uint64_t before = readBackHash(card);
            Refusing refusing(card);
            CutOff sink(refusing, phase);
            JournalDirectory dir;
            engines::FakeCheckParams params;
            params.device = &refusing;
            params.devicePath = "/dev/loop0";
            params.journalDirectory = dir.path();
            params.sink = &sink;

            const auto report = engines::RunFakeCheck(params);
            if (!refusing.armed) {
                continue; // the check did not reach that phase on this card
            }
            ASSERT_FALSE(report.keptJournal.empty()) << report.error;
            // Said beside what ended the check: how many places, and where they are kept.
            EXPECT_TRUE(has(report.error, "places of the card could not be put back"))
                << report.error;
            EXPECT_TRUE(has(report.error, report.keptJournal.string())) << report.error;

            const auto leftovers = recover(dir, card);

            ASSERT_EQ(leftovers.size(), 1u);
            EXPECT_EQ(leftovers[0].outcome, engines::LeftoverOutcome::Restored)
                << engines::DescribeLeftover(leftovers[0]);
            EXPECT_EQ(readBackHash(card), before);
            EXPECT_EQ(dir.files(), 0u);
        }
    }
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
    const auto leftovers = recover(dir, card);
    ASSERT_EQ(leftovers.size(), 1u);
    EXPECT_EQ(leftovers[0].outcome, engines::LeftoverOutcome::NothingToDo);
    EXPECT_EQ(card.writeCalls(), 0u);
    EXPECT_EQ(dir.files(), 0u);
}

// Two blank cards of one size checked at once (a bench): the running check's journal is no
// leftover for the other card, which holds what it saved all the same.
TEST(UndoJournalTest, TheJournalOfARunningCheckIsLeftAlone) {
    JournalDirectory dir;
    MemoryDevice checked(fakeCard(8, 0, FakeKind::Wrap));
    MemoryDevice other(fakeCard(8, 0, FakeKind::Wrap));
    auto running = UndoJournal::create(engines::JournalFileFor(dir.path(), kSalt),
                                       headerFor(checked, "/dev/c"));
    ASSERT_TRUE(running);
    auto saved = readPlace(checked, 4096, 4096);
    ASSERT_TRUE(running->save(4096, saved.span()));
    ASSERT_TRUE(running->sync());

    EXPECT_TRUE(recover(dir, other).empty());
    EXPECT_EQ(dir.files(), 1u);
    EXPECT_EQ(other.writeCalls(), 0u);
}

// A journal whose records cannot be of a check of its card is damaged: it is kept and named,
// nothing goes back from it, and nothing of the size its records claim is read or allocated. A
// record cut short at the end is still only the end of the journal.
TEST(UndoJournalTest, ADamagedJournalIsReportedAndKept) {
    struct Case {
        const char* name;
        std::uint64_t offset;  // written into the second record
        std::uint64_t length;  // written into the second record
        std::uint64_t fileEnd; // the file is extended to this many bytes past the record
        bool damaged;
    };
    const std::uint64_t card = 8 * kMiB;
    const Case cases[] = {
        {"a length beyond the card", 8192, card + 4096, card + 8192, true},
        {"a record cut short at the end", 0, 0xFFFFFF00u, 0, false},
        {"an offset beyond the card", card + 4096, 4096, 0, true},
        {"an offset that wraps around", ~0ull - 100, 4096, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        JournalDirectory dir;
        MemoryDevice device(fakeCard(8, 0, FakeKind::Wrap));
        fillDistinct(device);
        const auto file = engines::JournalFileFor(dir.path(), kSalt);
        std::uintmax_t second = 0;
        {
            auto journal = UndoJournal::create(file, headerFor(device));
            ASSERT_TRUE(journal);
            overwrite(*journal, device, 0);
            second = std::filesystem::file_size(file);
            overwrite(*journal, device, 8192);
        }
        {
            std::fstream out(file, std::ios::in | std::ios::out | std::ios::binary);
            out.seekp(static_cast<std::streamoff>(second + 1));
            for (int i = 0; i < 8; ++i) {
                out.put(static_cast<char>(c.offset >> (8 * i)));
            }
            for (int i = 0; i < 4; ++i) {
                out.put(static_cast<char>(c.length >> (8 * i)));
            }
        }
        if (c.fileEnd != 0) {
            std::filesystem::resize_file(file, second + 13 + c.fileEnd);
        }

        // Closed again before the recovery: an open journal is one a check holds.
        std::optional<std::size_t> openedEntries;
        std::string openError;
        if (const auto opened = UndoJournal::open(file)) {
            openedEntries = opened->entries().size();
        } else {
            openError = opened.error().message();
        }
        const std::uint64_t writes = device.writeCalls();
        const auto leftovers = recover(dir, device);

        ASSERT_EQ(leftovers.size(), 1u);
        const std::string text = engines::DescribeLeftover(leftovers[0]);
        if (c.damaged) {
            EXPECT_FALSE(openedEntries);
            EXPECT_EQ(leftovers[0].outcome, engines::LeftoverOutcome::Damaged) << text;
            EXPECT_TRUE(
                has(text, "The journal " + file.string() + " of an unfinished check is damaged ("))
                << text;
            EXPECT_EQ(device.writeCalls(), writes);
            EXPECT_EQ(dir.files(), 1u);
        } else {
            ASSERT_TRUE(openedEntries) << openError;
            EXPECT_EQ(*openedEntries, 1u) << "a torn record ends the journal";
            EXPECT_EQ(leftovers[0].outcome, engines::LeftoverOutcome::Restored) << text;
        }
    }
}

// A journal folder that fills up ends the check with the folder named, not the card blamed, and
// the card's data goes back.
TEST(UndoJournalTest, AFullJournalFolderIsNamed) {
    JournalDirectory dir;
    const auto small = dir.path() / "small";
    std::filesystem::create_directory(small);
    if (::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=64k") != 0) {
        GTEST_SKIP() << "cannot mount a small tmpfs here";
    }
    struct Unmount {
        std::filesystem::path path;
        ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
    } unmount{small};
    MemoryDevice device(fakeCard(64, 24 * kMiB, FakeKind::Wrap));
    fillDistinct(device);
    const std::uint64_t before = readBackHash(device);
    engines::FakeCheckParams params;
    params.device = &device;
    params.devicePath = "/dev/loop0";
    params.journalDirectory = small;

    const auto report = engines::RunFakeCheck(params);

    EXPECT_EQ(report.end, engines::FakeCheckEnd::Failed);
    EXPECT_TRUE(has(report.error, "The undo journal could not be written in " + small.string() +
                                      " (No space left on device)"))
        << report.error;
    EXPECT_FALSE(has(report.error, "The card failed")) << report.error;
    EXPECT_EQ(readBackHash(device), before);
}

} // namespace
} // namespace quilvorn::testing
