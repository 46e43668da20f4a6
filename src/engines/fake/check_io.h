#pragma once

// The capacity check's transfers: stamping places (saving each in the undo journal first when
// the user's data is kept), reading them back, and rewriting areas to push stamps out of a
// write cache. Every transfer is counted in the progress; the stop flag is looked at between
// transfers. A failed transfer of a place is data (the place is lost); only a failure that
// says nothing about the place (the card is gone, the journal cannot be written) ends the
// check, as does a stop (ECANCELED).

#include "engines/fake/fake_check.h"
#include "engines/fake/fake_layout.h"
#include "engines/fake/sector_runs.h"
#include "engines/fake/stamp.h"
#include "engines/fake/undo_journal.h"
#include "storage/aligned_buffer.h"
#include "storage/block_device.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <span>
#include <vector>

namespace quilvorn::engines {

// The error a stopped check unwinds with.
inline constexpr int kCheckStopped = ECANCELED;
// The card took no write at all.
inline constexpr int kEveryWriteFailed = EROFS;
// The card stopped answering or reports another size.
inline constexpr int kCardGone = ENOMEDIUM;

// Whether a failed transfer tells about the place (a bad or missing sector) rather than about
// the card or the system.
bool IsPlaceError(int code);
// Whether a failed write says the card takes no writes (write-protected, or a card whose every
// write fails).
bool IsRefusedWrite(int code);

class CheckIo {
public:
    CheckIo(storage::BlockDevice& device, UndoJournal* journal, std::uint64_t salt,
            FakeCheckProgress* progress, const std::atomic<int>* stop, FakeCheckSink* sink);

    // Writes stamps of the round over the places, in order. Keeping data, each group of places
    // is read and saved in the journal, which is synced before the group is written; a place
    // that cannot be read is not written. Places not written come back in `unwritten`.
    storage::Status stamp(std::span<const ByteSpan> places, std::uint64_t round, FakePhase phase,
                          std::vector<SectorRun>& unwritten);
    // Reads the places and appends what their sectors hold; lostBytes gets, per place, how
    // many of its bytes held neither their own stamp of the round nor another's.
    storage::Status readBack(std::span<const ByteSpan> places, std::uint64_t round, FakePhase phase,
                             std::vector<SectorRun>& runs,
                             std::vector<std::uint64_t>* lostBytes = nullptr);
    // Reads one span; false when the card could not read it.
    storage::Result<bool> readRaw(std::uint64_t offset, std::span<std::byte> out);
    // Writes amount bytes into the areas, first to last, going on from where the previous
    // flush into the same areas stopped and round again: keeping data, each chunk is read and
    // written back unchanged, so that the card holds what it held, and a chunk that cannot be
    // read is skipped (at most `amount` bytes of them in a row); in a destructive check each
    // chunk gets stamps, unread, unless `unchanged`. Writes go round the spans in `avoid`.
    // Returns the bytes written.
    storage::Result<std::uint64_t> flush(std::span<const ByteSpan> areas, std::uint64_t amount,
                                         std::span<const ByteSpan> avoid, std::uint64_t round,
                                         bool unchanged = false);
    // Tells the sink, then fails with kCheckStopped when a stop was asked for.
    storage::Status checkPoint(FakePhase phase, std::uint64_t index);

    [[nodiscard]] std::uint64_t salt() const { return m_salt; }
    // Writes the card took so far.
    [[nodiscard]] std::uint64_t writesDone() const { return m_writesDone; }

private:
    storage::Status readPlace(const ByteSpan& place, std::span<std::byte> out,
                              std::vector<ByteSpan>& unreadable);
    [[nodiscard]] std::vector<ByteSpan> readableParts(const ByteSpan& place,
                                                      std::span<const ByteSpan> unreadable) const;
    [[nodiscard]] std::vector<ByteSpan> piecesOutside(const ByteSpan& span,
                                                      std::span<const ByteSpan> avoid) const;
    storage::Result<bool> writeSpan(std::uint64_t offset, std::span<const std::byte> data);
    void counted(std::atomic<std::uint64_t> FakeCheckProgress::*counter, std::uint64_t bytes);

    storage::BlockDevice& m_device;
    UndoJournal* m_journal;
    std::uint64_t m_salt;
    StampPattern m_stamps;
    FakeCheckProgress* m_progress;
    const std::atomic<int>* m_stop;
    FakeCheckSink* m_sink;
    std::uint64_t m_placeBytes;
    storage::AlignedBuffer m_buffer;
    // Per first area of a flush: bytes into the areas where the next flush goes on.
    std::map<std::uint64_t, std::uint64_t> m_flushCursors;
    std::uint64_t m_writesDone = 0;
};

} // namespace quilvorn::engines
