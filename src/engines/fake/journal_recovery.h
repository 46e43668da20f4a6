#pragma once

// What a check that did not end (the program was killed, the machine lost power) left in its
// undo journal goes back before the next check of the same card. A journal is known to be of
// the card by what the card holds, whatever node it has now and whichever account ran the
// check: one of its places must still hold a stamp of that check (the stamps carry its salt).
// Only sectors that still hold such a stamp are written back: what was written to the card
// since the check (a new file system) stays.

#include "engines/fake/undo_journal.h"
#include "storage/block_device.h"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace quilvorn::engines {

enum class LeftoverOutcome {
    Restored,      // the places holding the check's stamps were written back; the journal is gone
    NothingToDo,   // nothing had been overwritten, or it had all gone back; the journal is gone
    NotThisCard,   // a card of this size, but no stamp of that check is on it: kept, untouched
    RestoreFailed, // some places could not be written back: kept
    Damaged,       // the journal does not hold what a check writes: kept, nothing written
    Unreadable,    // the journal cannot be read (another account's): kept
};

struct LeftoverJournal {
    std::filesystem::path path;
    LeftoverOutcome outcome = LeftoverOutcome::Unreadable;
    std::string devicePath; // the node the check named, when the journal could be read
    storage::IoError error; // Damaged, Unreadable: why
    ReplayOutcome replay;
};

// Looks at the journals in the directories (JournalDirectoriesToSearch) that were made for a
// card of this size, newest first, and replays those of this card. Journals of checks that run
// now (on other cards) are passed over. Journals that cannot be read
// are reported whatever their card. moved, when given, counts the bytes read from the card and
// written to it as they go, for a watch on a card that stops answering.
std::vector<LeftoverJournal>
RecoverLeftoverJournals(std::span<const std::filesystem::path> directories,
                        storage::BlockDevice& device, std::atomic<std::uint64_t>* moved = nullptr);

// One line about what became of a leftover journal, and whether it is only good news.
std::string DescribeLeftover(const LeftoverJournal& leftover);
bool LeftoverIsFine(const LeftoverJournal& leftover);

// What every front end does before a capacity check that keeps the card's data: the journals
// that earlier checks of this card left (in journalDirectory and the places
// JournalDirectoriesToSearch adds) go back, and note hears DescribeLeftover's line for each,
// with whether it is only good news.
using LeftoverNote = std::function<void(const std::string& line, bool fine)>;
void PutBackLeftovers(const std::filesystem::path& journalDirectory, storage::BlockDevice& device,
                      std::atomic<std::uint64_t>* moved, const LeftoverNote& note);

} // namespace quilvorn::engines
