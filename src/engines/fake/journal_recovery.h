#pragma once

// What a check that did not end (the program was killed, the machine lost power) left in its
// undo journal goes back before the next check of the same card. The journal is replayed only
// onto the card it was made for: one of its places must still hold a stamp of that check.

#include "engines/fake/undo_journal.h"
#include "storage/block_device.h"

#include <filesystem>
#include <string>
#include <vector>

namespace quilvorn::engines {

enum class LeftoverOutcome {
    Restored,      // the saved places were written back; the journal is gone
    NothingToDo,   // nothing had been overwritten, or it had all gone back; the journal is gone
    NotThisCard,   // no stamp of that check is on the card: kept, untouched
    RestoreFailed, // some places could not be written back: kept
    Unreadable,    // the journal cannot be read: kept
};

struct LeftoverJournal {
    std::filesystem::path path;
    LeftoverOutcome outcome = LeftoverOutcome::Unreadable;
    ReplayOutcome replay;
};

// Replays, newest first, the journals in the directory that name this device and its size.
std::vector<LeftoverJournal> RecoverLeftoverJournals(const std::filesystem::path& directory,
                                                     const std::string& devicePath,
                                                     storage::BlockDevice& device);

// One line about what became of a leftover journal.
std::string DescribeLeftover(const LeftoverJournal& leftover);

} // namespace quilvorn::engines
