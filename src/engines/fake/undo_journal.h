#pragma once

// The undo journal of a check that keeps the user's data: before a place of the card is first
// overwritten, its contents are appended here, on the host's disk, and synced. At the end, and
// after a stop, an error or a crash (at the next start), the saved contents go back last saved
// first: two addresses that share storage on a fake card are saved in the order they were
// overwritten, so the first copy saved for a physical place, its true original, is written
// last. File layout (integers little endian, each record followed by its check):
//
//   "QVUNDO01" | header: salt, card size, sector size, device path | check
//   'E' offset length contents | check        one per saved place
//   'R' pending | check                       a replay got this far: entries [0, pending) remain
//   'D' | check                               the replay finished
//
// A torn record at the end (the program died while appending it) ends the journal: the
// overwrite it was to guard never happened.

#include "storage/block_device.h"
#include "storage/unique_fd.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace quilvorn::engines {

struct JournalHeader {
    std::uint64_t salt = 0;        // of the check's stamps
    std::uint64_t deviceBytes = 0; // the card's advertised size
    std::uint32_t sectorSize = 0;
    std::string devicePath;
};

struct JournalEntry {
    std::uint64_t offset = 0; // the place on the card
    std::uint32_t length = 0;
    std::uint64_t fileOffset = 0; // where its contents are in the journal
};

struct ReplayOutcome {
    std::uint64_t restored = 0; // places written back
    std::uint64_t failed = 0;   // places left to write back when a place could not be
    storage::IoError firstError;
    bool complete() const { return failed == 0; }
};

class UndoJournal {
public:
    // Makes a new journal (never replaces a file) and syncs it and its directory.
    static storage::Result<UndoJournal> create(const std::filesystem::path& file,
                                               const JournalHeader& header);
    // Opens a journal left behind by an earlier run.
    static storage::Result<UndoJournal> open(const std::filesystem::path& file);

    UndoJournal(UndoJournal&&) noexcept = default;
    UndoJournal& operator=(UndoJournal&&) noexcept = default;

    const std::filesystem::path& path() const { return m_path; }
    const JournalHeader& header() const { return m_header; }
    const std::vector<JournalEntry>& entries() const { return m_entries; }
    // Entries a replay has yet to write back; all of them until a replay starts.
    std::size_t pendingEntries() const { return m_pending; }
    bool finished() const { return m_finished; } // a replay wrote everything back

    // Appends the contents of a place about to be overwritten. Not durable until sync().
    storage::Status save(std::uint64_t offset, std::span<const std::byte> contents);
    storage::Status sync();
    storage::Status readEntry(std::size_t index, std::span<std::byte> out) const;

    // Writes back every pending entry, last saved first, noting its progress in the journal.
    // A place whose write fails but which reads back as saved counts as restored; any other
    // failure ends the replay there, to be taken up again later.
    ReplayOutcome replay(storage::BlockDevice& device);
    // Deletes the file; the journal is of no further use.
    storage::Status remove();

private:
    UndoJournal() = default;
    storage::Status append(std::span<const std::byte> record);
    storage::Status load();

    std::filesystem::path m_path;
    storage::UniqueFd m_fd;
    JournalHeader m_header;
    std::vector<JournalEntry> m_entries;
    std::uint64_t m_end = 0; // where the next record goes
    std::size_t m_pending = 0;
    bool m_finished = false;
};

// Where journals live when the caller names no directory: $XDG_STATE_HOME/quilvorn, else
// ~/.local/state/quilvorn. Empty when neither can be found.
std::filesystem::path DefaultJournalDirectory();

// The journal file of a check with this salt.
std::filesystem::path JournalFileFor(const std::filesystem::path& directory, std::uint64_t salt);

// Journals in the directory that belong to the device (same path and size), oldest first.
std::vector<std::filesystem::path> JournalsOfDevice(const std::filesystem::path& directory,
                                                    const std::string& devicePath,
                                                    std::uint64_t deviceBytes);

} // namespace quilvorn::engines
