#include "journal_recovery.h"

#include "engines/fake/stamp.h"
#include "storage/aligned_buffer.h"

#include <algorithm>
#include <cstring>

namespace quilvorn::engines {

namespace {

enum class CardState { HoldsStamps, AsSaved, Other };

// Whether the pending places show the check's stamps, or all still hold what was saved.
CardState inspect(const UndoJournal& journal, storage::BlockDevice& device) {
    bool asSaved = true;
    storage::AlignedBuffer now, saved;
    for (std::size_t i = 0; i < journal.pendingEntries(); ++i) {
        const JournalEntry& entry = journal.entries()[i];
        if (now.size() != entry.length) {
            now = storage::AlignedBuffer(entry.length);
            saved = storage::AlignedBuffer(entry.length);
        }
        auto read = device.readAt(entry.offset, now.span());
        if (!read || *read != entry.length || !journal.readEntry(i, saved.span())) {
            asSaved = false;
            continue;
        }
        for (std::size_t at = 0; at + kStampBytes <= entry.length; at += kStampBytes) {
            const StampReading stamp = ReadStamp(now.span().subspan(at, kStampBytes),
                                                 journal.header().salt, entry.offset + at, 0);
            if (stamp.state == StampState::Own || stamp.state == StampState::OtherRound ||
                stamp.state == StampState::Alias) {
                return CardState::HoldsStamps;
            }
        }
        asSaved = asSaved && std::memcmp(now.data(), saved.data(), entry.length) == 0;
    }
    return asSaved ? CardState::AsSaved : CardState::Other;
}

} // namespace

std::vector<LeftoverJournal> RecoverLeftoverJournals(const std::filesystem::path& directory,
                                                     const std::string& devicePath,
                                                     storage::BlockDevice& device) {
    std::vector<LeftoverJournal> done;
    auto files = JournalsOfDevice(directory, devicePath, device.sizeBytes());
    std::reverse(files.begin(), files.end());
    for (const auto& file : files) {
        LeftoverJournal leftover;
        leftover.path = file;
        auto journal = UndoJournal::open(file);
        if (!journal) {
            done.push_back(leftover);
            continue;
        }
        const CardState state =
            journal->finished() ? CardState::AsSaved : inspect(*journal, device);
        switch (state) {
        case CardState::HoldsStamps:
            leftover.replay = journal->replay(device);
            leftover.outcome =
                leftover.replay.complete() && journal->finished() && journal->remove()
                    ? LeftoverOutcome::Restored
                    : LeftoverOutcome::RestoreFailed;
            break;
        case CardState::AsSaved:
            leftover.outcome =
                journal->remove() ? LeftoverOutcome::NothingToDo : LeftoverOutcome::Unreadable;
            break;
        case CardState::Other:
            leftover.outcome = LeftoverOutcome::NotThisCard;
            break;
        }
        done.push_back(leftover);
    }
    return done;
}

std::string DescribeLeftover(const LeftoverJournal& leftover) {
    const std::string file = leftover.path.string();
    switch (leftover.outcome) {
    case LeftoverOutcome::Restored:
        return "An earlier check of this card did not end; " +
               std::to_string(leftover.replay.restored) +
               " places it had overwritten were put back from " + file + ".";
    case LeftoverOutcome::NothingToDo:
        return "An earlier check of this card did not end, but had changed nothing; " + file +
               " was removed.";
    case LeftoverOutcome::NotThisCard:
        return "The journal " + file +
               " of an unfinished check names this device, but the card in it holds none of "
               "that check's data; the journal is kept for the card it belongs to.";
    case LeftoverOutcome::RestoreFailed:
        return "An earlier check of this card did not end, and " +
               std::to_string(leftover.replay.failed) + " of its places could not be put back (" +
               leftover.replay.firstError.message() + "); " + file + " is kept.";
    case LeftoverOutcome::Unreadable:
        break;
    }
    return "The journal " + file + " of an unfinished check cannot be read; it is kept.";
}

} // namespace quilvorn::engines
