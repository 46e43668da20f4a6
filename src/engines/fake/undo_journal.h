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
// overwrite it was to guard never happened. A journal whose header or records cannot belong to
// a check of its card (a place beyond the card's end, a record larger than any the check saves)
// is damaged, and none of it is used.

#include "storage/block_device.h"
#include "storage/unique_fd.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace quilvorn::engines {

class StampPattern;

// The largest place a check saves in one record.
inline constexpr std::uint32_t kMostJournalEntryBytes = 64u << 20;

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
    std::uint64_t restored = 0; // places written back (Stamped: wholly or in part)
    std::uint64_t failed = 0;   // places left to write back when a place could not be
    storage::IoError firstError;
    // Stamped: places with sectors left as they are, because they no longer held the check's
    // stamps (written since, or unreadable), and the bytes of those sectors.
    std::uint64_t leftAlone = 0;
    std::uint64_t leftAloneBytes = 0;
    [[nodiscard]] bool complete() const { return failed == 0; }
};

enum class ReplayScope {
    All,     // every saved place: the check that saved them has held the card since
    Stamped, // only sectors that still hold a stamp of the check: the card may have been
             // written since the check ended unfinished
};

class UndoJournal {
public:
    // Makes a new journal (never replaces a file) and syncs it and its directory. The journal
    // is locked while it lives: checks of other cards at the same time (a bench, or another
    // program) leave it alone.
    static storage::Result<UndoJournal> create(const std::filesystem::path& file,
                                               const JournalHeader& header);
    // Opens a journal left behind by an earlier run; EBUSY when a running check holds it.
    static storage::Result<UndoJournal> open(const std::filesystem::path& file);

    UndoJournal(UndoJournal&&) noexcept = default;
    UndoJournal& operator=(UndoJournal&&) noexcept = default;

    [[nodiscard]] const std::filesystem::path& path() const { return m_path; }
    [[nodiscard]] const JournalHeader& header() const { return m_header; }
    [[nodiscard]] const std::vector<JournalEntry>& entries() const { return m_entries; }
    // Entries a replay has yet to write back; all of them until a replay starts.
    [[nodiscard]] std::size_t pendingEntries() const { return m_pending; }
    [[nodiscard]] bool finished() const { return m_finished; } // a replay wrote everything back

    // Appends the contents of a place about to be overwritten. Not durable until sync().
    storage::Status save(std::uint64_t offset, std::span<const std::byte> contents);
    storage::Status sync();
    [[nodiscard]] storage::Status readEntry(std::size_t index, std::span<std::byte> out) const;

    // Writes back the pending entries, last saved first, noting its progress in the journal.
    // A place whose write fails but which reads back as saved counts as restored; any other
    // failure ends the replay there, to be taken up again later. moved, when given, counts the
    // bytes written to the card and read from it as the replay goes.
    ReplayOutcome replay(storage::BlockDevice& device, ReplayScope scope = ReplayScope::All,
                         std::atomic<std::uint64_t>* moved = nullptr);
    // Deletes the file; the journal is of no further use.
    storage::Status remove();
    // The first failure to write or sync the journal file, if any: the host's disk failed,
    // not the card.
    [[nodiscard]] const std::optional<storage::IoError>& fileFailure() const {
        return m_fileFailure;
    }

private:
    UndoJournal() = default;
    storage::Status append(std::span<const std::byte> record);
    storage::Status load();
    storage::Status putBackStamped(storage::BlockDevice& device, const StampPattern& stamps,
                                   const JournalEntry& entry, std::span<const std::byte> saved,
                                   ReplayOutcome& outcome, std::atomic<std::uint64_t>* moved);
    storage::Status noteFileFailure(storage::Status status);

    std::filesystem::path m_path;
    storage::UniqueFd m_fd;
    JournalHeader m_header;
    std::vector<JournalEntry> m_entries;
    std::uint64_t m_end = 0; // where the next record goes
    std::size_t m_pending = 0;
    bool m_finished = false;
    std::optional<storage::IoError> m_fileFailure;
};

// Where journals live when the caller names no directory: $XDG_STATE_HOME/quilvorn, else
// ~/.local/state/quilvorn. Empty when neither can be found.
std::filesystem::path DefaultJournalDirectory();

// A salt for a new check's stamps and journal: random, never 0.
std::uint64_t NewJournalSalt();

// The journal file of a check with this salt.
std::filesystem::path JournalFileFor(const std::filesystem::path& directory, std::uint64_t salt);

// The journal files in the directory, by name: oldest first.
std::vector<std::filesystem::path> JournalFilesIn(const std::filesystem::path& directory);

// Where to look for what unfinished checks left: the given directory, this account's default
// one, and every other account's default one that this account can see.
std::vector<std::filesystem::path>
JournalDirectoriesToSearch(const std::filesystem::path& directory);

// Whether any 512-byte stamp in data, read from offset, is a stamp of the salt: of any round,
// of this offset or another, or with a few bits changed.
bool HoldsStampOf(const StampPattern& stamps, std::span<const std::byte> data,
                  std::uint64_t offset);

} // namespace quilvorn::engines
