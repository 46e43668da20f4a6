#pragma once

// The fast capacity check: is the card as big as it says? It stamps places over the whole
// advertised size (stamp.h), pushes them out of any write cache, reads them back and narrows
// down where the real storage ends, in a time that grows with the logarithm of the size.
//
//   FakeCheckProgress progress;        // polled by the front end, e.g. every 100 ms
//   std::atomic<int> stop{0};          // set by Stop or a signal handler
//   FakeCheckParams params;
//   params.device = &device;           // open for reading and writing
//   params.devicePath = "/dev/sdb";    // named in the undo journal
//   params.journalDirectory = DefaultJournalDirectory();
//   params.progress = &progress; params.stop = &stop; params.sink = &sink;
//   std::thread worker([&] { report = RunFakeCheck(params); });
//
// Unless params.destructive, every place is saved in an undo journal before it is overwritten
// and written back at the end, also after a stop or an error (undo_journal.h). Before a check,
// the front end replays what an earlier check left behind (journal_recovery.h).

#include "engines/fake/fake_layout.h"
#include "engines/fake/sector_runs.h"
#include "storage/block_device.h"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quilvorn::engines {

enum class FakePhase : int {
    Starting = 0,
    Stamping,      // stamping the sample places and the reference band
    Flushing,      // writing elsewhere so that no write cache answers for the stamps
    Reading,       // reading the stamps back
    FindingPeriod, // finding the distance at which addresses repeat
    FindingWindow, // finding where the repeating addresses begin
    FindingEnd,    // narrowing down where stored data ends
    Restoring,     // writing the saved contents back
    Done,
};

// Written by the worker, polled by the front end.
struct FakeCheckProgress {
    std::atomic<int> phase{static_cast<int>(FakePhase::Starting)};
    std::atomic<std::uint64_t> placesChecked{0}; // places read back and judged
    std::atomic<std::uint64_t> bytesWritten{0};
    std::atomic<std::uint64_t> bytesRead{0};
};
static_assert(std::atomic<std::uint64_t>::is_always_lock_free);

// Receives the check's remarks on the worker thread.
class FakeCheckSink {
public:
    virtual ~FakeCheckSink() = default;
    // A line for the log: what was found and what the check did about it (a write cache, how
    // much it flushed and why).
    virtual void onNote(const std::string& text) { (void)text; }
    // Just before each look at the stop flag. Receivers need do nothing here; tests use it to
    // stop at a chosen place.
    virtual void onCheckPoint(FakePhase phase, std::uint64_t index) {
        (void)phase;
        (void)index;
    }
};

struct FakeCheckParams {
    storage::BlockDevice* device = nullptr;
    std::string devicePath;   // recorded in the journal, to find it again after a crash
    bool destructive = false; // true: no journal, the overwritten places stay overwritten
    std::filesystem::path journalDirectory; // required unless destructive
    std::uint64_t salt = 0;                 // of the stamps; 0: a random one
    const std::atomic<int>* stop = nullptr; // non-zero: stop, restore and return
    FakeCheckProgress* progress = nullptr;  // optional
    FakeCheckSink* sink = nullptr;          // optional
    FakeCheckSizes sizes;                   // zeros: chosen from the card's size
};

enum class FakeVerdict { Genuine, Fake, Damaged };
enum class FakeCheckEnd {
    Finished, // a verdict was reached
    Stopped,  // the stop flag was set
    Failed,   // the card or the journal failed in a way the check cannot judge
};

// The way a fake card maps its addresses, as far as the check saw it.
enum class FakeKindSeen {
    None,
    WrapAround, // addresses repeat from the start with a period
    TailWindow, // addresses past the end land in a window just below it
    LostWrites, // writes past the end vanish
    IoErrors,   // transfers past the end fail
    Chain,      // addresses repeat and writes past the end vanish
};

// One observation behind the verdict.
struct FakeEvidence {
    std::uint64_t offset = 0;
    SectorRun seen; // what the place held
};

struct FakeCheckReport {
    FakeCheckEnd end = FakeCheckEnd::Failed;
    std::string error; // Failed: what went wrong

    bool judged = false; // the check ran to a verdict (the restore after it may still fail)
    FakeVerdict verdict = FakeVerdict::Genuine;
    FakeKindSeen kind = FakeKindSeen::None;
    std::uint64_t advertisedBytes = 0;
    // Fake: the real capacity (every address below keeps its own data); Genuine: the
    // advertised size; Damaged: the first address that failed.
    std::uint64_t realBytes = 0;
    std::optional<std::uint64_t> periodBytes;      // addresses repeat at this distance
    std::optional<std::uint64_t> windowStartBytes; // from here on
    std::optional<std::uint64_t> firstLostBytes;   // the first address whose data was lost
    bool failsToTheEnd = false; // Damaged: every place from realBytes to the end failed
    std::vector<FakeEvidence> evidence;

    std::uint64_t placesChecked = 0;
    std::uint64_t bytesWritten = 0;
    std::uint64_t bytesRead = 0;
    bool writeCacheSeen = false;
    std::uint64_t cacheFlushBytes = 0; // what was written after stamps before reading them
    std::vector<std::string> notes;    // the sink's notes, in order
    double seconds = 0;

    bool destructive = false;
    std::uint64_t restoredPlaces = 0;
    std::uint64_t unrestoredPlaces = 0;
    std::filesystem::path keptJournal; // set when places could not be restored
};

FakeCheckReport RunFakeCheck(const FakeCheckParams& params);

} // namespace quilvorn::engines
