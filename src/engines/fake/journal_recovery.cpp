/*
 * Decides what happens to each journal found on disk by comparing it with the card, and turns the
 * result into a line of text. PutBackLeftovers gathers the directories, RecoverLeftoverJournals
 * opens each file and lets inspect read the card, and the state found there selects replay,
 * removal or leaving the file alone. The LeftoverJournal filled on the way carries outcome, replay
 * counts and error to DescribeLeftover and LeftoverIsFine, which touch neither card nor file. The
 * size comparison comes before any read of the card.
 */
#include "journal_recovery.h"

#include "engines/fake/fake_texts.h"
#include "engines/fake/stamp.h"
#include "storage/aligned_buffer.h"

#include <algorithm>
#include <cstring>

namespace quilvorn::engines {

namespace {

// Other covers both a place that differs from its saved data and one that could not be compared,
// so doubt keeps the journal instead of removing it.
enum class CardState { HoldsStamps, AsSaved, Other };

// Whether the pending places show the check's stamps, or all still hold what was saved.
CardState inspect(const UndoJournal& journal, storage::BlockDevice& device,
                  std::atomic<std::uint64_t>* moved) {
    const StampPattern stamps(journal.header().salt);
    bool asSaved = true;
    storage::AlignedBuffer now, saved;
    // With no pending entries the loop is skipped and the answer is AsSaved, which lets the caller
    // remove the journal.
    for (std::size_t i = 0; i < journal.pendingEntries(); ++i) {
        const JournalEntry& entry = journal.entries()[i];
        // The buffers are made anew only when the length changes, so a journal of equal entries
        // allocates once.
        if (now.size() != entry.length) {
            now = storage::AlignedBuffer(entry.length);
            saved = storage::AlignedBuffer(entry.length);
        }
        auto read = device.readAt(entry.offset, now.span());
        // Counted after the read returns, whether or not it succeeded: a read that hangs leaves
        // the counter still, which is what a watch looks for. Relaxed order will do, as the
        // counter guards no other data.
        if (moved != nullptr) {
            moved->fetch_add(entry.length, std::memory_order_relaxed);
        }
        // A failed or short read rules out AsSaved but does not end the search, since a later
        // place may still hold a stamp.
        if (!read || *read != entry.length || !journal.readEntry(i, saved.span())) {
            asSaved = false;
            continue;
        }
        // One stamp settles it, because stamps carry the salt of this journal's check; the
        // remaining places need not be read.
        if (HoldsStampOf(stamps, now.span(), entry.offset)) {
            return CardState::HoldsStamps;
        }
        asSaved = asSaved && std::memcmp(now.data(), saved.data(), entry.length) == 0;
    }
    return asSaved ? CardState::AsSaved : CardState::Other;
}

// The journal files of all the directories, newest first (names begin with the start time).
std::vector<std::filesystem::path> newestFirst(std::span<const std::filesystem::path> directories) {
    std::vector<std::filesystem::path> files;
    for (const auto& directory : directories) {
        const auto found = JournalFilesIn(directory);
        files.insert(files.end(), found.begin(), found.end());
    }
    // Compares file names, not whole paths, so that journals from different directories interleave
    // by time. If two checks overwrote the same place, the later one saved the earlier one's
    // stamps: undoing the later first brings those stamps back, and the earlier journal can then
    // replace them with the data from before both.
    std::sort(files.begin(), files.end(),
              [](const auto& a, const auto& b) { return a.filename() > b.filename(); });
    return files;
}

} // namespace

std::vector<LeftoverJournal>
RecoverLeftoverJournals(std::span<const std::filesystem::path> directories,
                        storage::BlockDevice& device, std::atomic<std::uint64_t>* moved) {
    std::vector<LeftoverJournal> done;
    for (const auto& file : newestFirst(directories)) {
        LeftoverJournal leftover;
        leftover.path = file;
        auto journal = UndoJournal::open(file);
        if (!journal && journal.error().code == EBUSY) {
            continue; // the journal of a check that runs now, on another card
        }
        if (!journal) {
            leftover.error = journal.error();
            // EBADMSG marks contents that were read but rejected; any other error means the file
            // could not be opened or read.
            leftover.outcome = journal.error().code == EBADMSG ? LeftoverOutcome::Damaged
                                                               : LeftoverOutcome::Unreadable;
            done.push_back(leftover);
            continue;
        }
        if (journal->header().deviceBytes != device.sizeBytes()) {
            continue; // of another card
        }
        leftover.devicePath = journal->header().devicePath;
        // A finished journal has nothing left to put back, so the card is not read for it.
        const CardState state =
            journal->finished() ? CardState::AsSaved : inspect(*journal, device, moved);
        switch (state) {
        case CardState::HoldsStamps:
            leftover.replay = journal->replay(device, ReplayScope::Stamped, moved);
            // The order of the && matters: remove runs only after a complete replay that left the
            // journal finished, so the saved data outlives any failure before that.
            leftover.outcome =
                leftover.replay.complete() && journal->finished() && journal->remove()
                    ? LeftoverOutcome::Restored
                    : LeftoverOutcome::RestoreFailed;
            break;
        case CardState::AsSaved:
            if (auto removed = journal->remove(); removed) {
                leftover.outcome = LeftoverOutcome::NothingToDo;
            } else {
                leftover.outcome = LeftoverOutcome::Unreadable;
                leftover.error = removed.error();
            }
            break;
        case CardState::Other:
            leftover.outcome = LeftoverOutcome::NotThisCard;
            break;
        }
        done.push_back(leftover);
    }
    return done;
}

namespace {

// What the replay left as it was, when it left anything.
std::string leftAloneText(const ReplayOutcome& replay) {
    // The text begins with a space because it is appended to a finished sentence; the empty string
    // adds nothing there.
    if (replay.leftAlone == 0) {
        return {};
    }
    return " " + std::to_string(replay.leftAlone) + " places (" +
           FormatBytes(replay.leftAloneBytes) +
           ") no longer held that check's data, as when the card was written since; they were "
           "left as they are.";
}

} // namespace

std::string DescribeLeftover(const LeftoverJournal& leftover) {
    const std::string file = leftover.path.string();
    switch (leftover.outcome) {
    case LeftoverOutcome::Restored:
        return "An earlier check of this card did not end; " +
               std::to_string(leftover.replay.restored) +
               " places it had overwritten were put back from " + file + "." +
               leftAloneText(leftover.replay);
    case LeftoverOutcome::NothingToDo:
        return "An earlier check of this card did not end, but had changed nothing; " + file +
               " was removed.";
    case LeftoverOutcome::NotThisCard:
        return "The journal " + file + " of an unfinished check of " + leftover.devicePath +
               " is kept: that was a card of this size, but this card holds none of that "
               "check's data. The data goes back when that card is checked again.";
    case LeftoverOutcome::RestoreFailed:
        return "An earlier check of this card did not end, and " +
               std::to_string(leftover.replay.failed) + " of its places could not be put back (" +
               leftover.replay.firstError.message() + "); " + file + " is kept." +
               leftAloneText(leftover.replay);
    case LeftoverOutcome::Damaged:
        return "The journal " + file + " of an unfinished check is damaged (" +
               leftover.error.message() + "); nothing was put back from it, and it is kept.";
    // Leaves the switch for the return below, which also gives the function a value on every path.
    case LeftoverOutcome::Unreadable:
        break;
    }
    return "The journal " + file + " of an unfinished check cannot be read (" +
           leftover.error.message() +
           "); it is kept. If it is of this card, check the card from the account that made "
           "that check, or as root, so that its data goes back.";
}

bool LeftoverIsFine(const LeftoverJournal& leftover) {
    // Sectors left alone make even a Restored journal less than good news, because part of the
    // saved data did not go back.
    return (leftover.outcome == LeftoverOutcome::Restored && leftover.replay.leftAlone == 0) ||
           leftover.outcome == LeftoverOutcome::NothingToDo;
}

void PutBackLeftovers(const std::filesystem::path& journalDirectory, storage::BlockDevice& device,
                      std::atomic<std::uint64_t>* moved, const LeftoverNote& note) {
    const auto directories = JournalDirectoriesToSearch(journalDirectory);
    // All the journals are dealt with before the first note is heard, as the whole vector is built
    // first. The note must hold a callable, since calling an empty std::function throws.
    for (const auto& leftover : RecoverLeftoverJournals(directories, device, moved)) {
        note(DescribeLeftover(leftover), LeftoverIsFine(leftover));
    }
}

} // namespace quilvorn::engines
