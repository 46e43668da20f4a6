#pragma once

// Keeping the card's data through a class check. Before the first write the whole region goes
// into an undo journal on the host's disk (the capacity check's, engines/fake/undo_journal.h),
// synced once, so that the writes then follow one another as they do when the data is not
// kept. The writes carry stamps of the journal's salt: a journal left by a killed run is known
// by what the card holds, and the next start of either check puts it back
// (journal_recovery.h). At the end, also after a stop or an error, every saved place goes
// back; a stop asked for meanwhile is not heeded, the data comes first.

#include "engines/fake/stamp.h"
#include "engines/fake/undo_journal.h"
#include "engines/promise/class_check.h"
#include "storage/aligned_buffer.h"

#include <cstdint>
#include <optional>
#include <span>

namespace quilvorn::engines {

class ClassKeeper {
public:
    // Puts back what earlier checks of the card left (params.note hears each), then makes the
    // journal. Nullopt, with report.error, when there is no room or no journal: nothing was
    // written then.
    static std::optional<ClassKeeper> start(const ClassParams& params, ClassReport& report);

    // Saves the region; false when the run cannot go on (report.error) or was stopped.
    bool save(const ClassParams& params, ClassReport& report);
    // The data to write at offset: stamps of the journal's salt.
    std::span<const std::byte> data(std::uint64_t offset, std::size_t bytes);
    // Writes every saved place back when anything was written, removes the journal, and says
    // what became of the card's data (report.dataLine; report.error when some did not go back).
    void putBack(const ClassParams& params, ClassReport& report, bool wrote);

private:
    ClassKeeper(UndoJournal journal, std::uint64_t salt);

    UndoJournal m_journal;
    StampPattern m_stamps;
    storage::AlignedBuffer m_buffer;
};

} // namespace quilvorn::engines
