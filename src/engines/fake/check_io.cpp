/*
 * Writes stamps to chosen places of a device, reads them back and sorts what returns into runs of
 * sectors with a fate, saving the former contents to a journal when there is one. stamp() saves,
 * syncs and then overwrites group by group; readBack() compares places with the stamps of the same
 * salt and round; flush() writes a further amount elsewhere, going round the spans it is told to
 * avoid. All three work in the one shared buffer, so none can count on data left there by another
 * call. An error tied to a place is recorded or passed over, while any other error, or a stop
 * request, ends the call.
 */
#include "check_io.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace quilvorn::engines {

namespace {

using storage::IoOp;

// A group closes at whichever limit comes first. kGroupBytes is also the least size the buffer is
// allocated with, so it seldom has to grow, and kFlushChunkBytes also limits the joined reads of
// readBack().
constexpr std::uint64_t kGroupBytes = 8u << 20;
constexpr std::size_t kGroupPlaces = 256;
constexpr std::uint64_t kFlushChunkBytes = 1u << 20;

// A place and where its contents lie in the shared buffer while its group is worked on.
struct Slice {
    ByteSpan span;
    std::size_t bufferOffset = 0;
};

bool touchesAny(const ByteSpan& span, std::span<const ByteSpan> spans) {
    return std::any_of(spans.begin(), spans.end(),
                       [&](const ByteSpan& other) { return span.overlaps(other); });
}

SectorRun errorRun(const ByteSpan& span, SectorFate fate, int code) {
    SectorRun run;
    run.begin = span.begin;
    run.end = span.end;
    run.fate = fate;
    run.error = code;
    return run;
}

} // namespace

// Decides whether the check goes on: these codes are taken to concern the place alone, so
// readRaw() and writeSpan() turn them into false; any other code is passed up and ends the call.
bool IsPlaceError(int code) {
    switch (code) {
    case EIO:
    case ENODATA:
    case EILSEQ:
    case EBADMSG:
    case EREMOTEIO:
    case ETIMEDOUT:
        return true;
    default:
        return false;
    }
}

// Wider than the test writeSpan() applies: a read-only or forbidden device ends stamp() or flush()
// with the error itself, and this lets a caller recognise it.
bool IsRefusedWrite(int code) {
    return code == EROFS || code == EPERM || code == EACCES || IsPlaceError(code);
}

// The piece size is 4096 bytes or one sector, whichever is larger, so a piece is never less than a
// sector.
CheckIo::CheckIo(storage::BlockDevice& device, UndoJournal* journal, std::uint64_t salt,
                 FakeCheckProgress* progress, const std::atomic<int>* stop, FakeCheckSink* sink)
    : m_device(device), m_journal(journal), m_salt(salt), m_stamps(salt), m_progress(progress),
      m_stop(stop), m_sink(sink), m_placeBytes(std::max<std::uint64_t>(4096, device.sectorSize())) {
}

// Unlike the journal, the stop flag and the sink, the progress must not be null. Relaxed order is
// enough, as the counters guard no other data.
void CheckIo::counted(std::atomic<std::uint64_t> FakeCheckProgress::*counter, std::uint64_t bytes) {
    (m_progress->*counter).fetch_add(bytes, std::memory_order_relaxed);
}

storage::Status CheckIo::checkPoint(FakePhase phase, std::uint64_t index) {
    // The sink is called before the flag is read, so a stop that it sets itself takes effect at
    // this very point.
    if (m_sink != nullptr) {
        m_sink->onCheckPoint(phase, index);
    }
    if (m_stop != nullptr && m_stop->load() != 0) {
        // Callers pass this up like any other error. The operation it carries is Read whatever the
        // phase, so only the code tells a stop.
        return storage::fail(kCheckStopped, IoOp::Read);
    }
    return {};
}

// Three outcomes: true for a full read, false for a place that cannot be read, an error for
// anything that must end the check. A short read counts as false, and only full reads enter the
// byte counter.
storage::Result<bool> CheckIo::readRaw(std::uint64_t offset, std::span<std::byte> out) {
    auto read = m_device.readAt(offset, out);
    if (read && *read == out.size()) {
        counted(&FakeCheckProgress::bytesRead, out.size());
        return true;
    }
    if (!read && !IsPlaceError(read.error().code)) {
        return tl::unexpected(read.error());
    }
    return false;
}

// Same three outcomes as readRaw(); a short write is false too and is not counted as done.
storage::Result<bool> CheckIo::writeSpan(std::uint64_t offset, std::span<const std::byte> data) {
    auto written = m_device.writeAt(offset, data);
    if (written && *written == data.size()) {
        ++m_writesDone;
        counted(&FakeCheckProgress::bytesWritten, data.size());
        return true;
    }
    if (!written && !IsPlaceError(written.error().code)) {
        return tl::unexpected(written.error());
    }
    return false;
}

// The place without its unreadable pieces: whole when it has none, else piece by piece.
std::vector<ByteSpan> CheckIo::readableParts(const ByteSpan& place,
                                             std::span<const ByteSpan> unreadable) const {
    if (!touchesAny(place, unreadable)) {
        return {place};
    }
    std::vector<ByteSpan> parts;
    // Cuts from the place's begin in the same steps as readPlace(), so the pieces match those
    // listed as unreadable. A place 0-16384 with 4096-8192 unreadable gives 0-4096, 8192-12288 and
    // 12288-16384.
    for (std::uint64_t at = place.begin; at < place.end; at += m_placeBytes) {
        const ByteSpan piece{at, std::min(place.end, at + m_placeBytes)};
        if (!touchesAny(piece, unreadable)) {
            parts.push_back(piece);
        }
    }
    return parts;
}

// Reads the place; where the whole fails, piece by piece, so that one bad sector does not cost
// a band chunk. Pieces that cannot be read are listed in `unreadable` and left zero.
storage::Status CheckIo::readPlace(const ByteSpan& place, std::span<std::byte> out,
                                   std::vector<ByteSpan>& unreadable) {
    auto whole = readRaw(place.begin, out);
    if (!whole) {
        return tl::unexpected(whole.error());
    }
    if (*whole) {
        return {};
    }
    // A place of one piece cannot be divided further; a second read would only repeat the first.
    if (place.size() <= m_placeBytes) {
        unreadable.push_back(place);
        return {};
    }
    for (std::uint64_t at = place.begin; at < place.end; at += m_placeBytes) {
        const ByteSpan piece{at, std::min(place.end, at + m_placeBytes)};
        auto part = readRaw(at, out.subspan(at - place.begin, piece.size()));
        if (!part) {
            return tl::unexpected(part.error());
        }
        if (!*part) {
            // A failed read may leave part of its data, or of the whole read before it, in the
            // buffer.
            std::memset(out.data() + (at - place.begin), 0, piece.size());
            unreadable.push_back(piece);
        }
    }
    return {};
}

// Within a group the order is fixed: read and save every place, sync the journal once, only then
// write. Places that could not be read or written go to `unwritten` and do not stop the rest.
storage::Status CheckIo::stamp(std::span<const ByteSpan> places, std::uint64_t round,
                               FakePhase phase, std::vector<SectorRun>& unwritten) {
    std::size_t next = 0;
    while (next < places.size()) {
        // A group of places whose contents are saved with one sync of the journal.
        std::vector<Slice> group;
        std::size_t bytes = 0;
        // An empty group takes any place, or one larger than kGroupBytes would never be taken and
        // the loop would not end. Of 3 MiB places two form a group, since a third would make 9
        // MiB.
        while (next < places.size() && group.size() < kGroupPlaces &&
               (group.empty() || bytes + places[next].size() <= kGroupBytes)) {
            group.push_back({places[next], bytes});
            bytes += places[next].size();
            ++next;
        }
        // Replacing the buffer drops its contents, so this has to happen before the group is read
        // into it.
        if (m_buffer.size() < bytes) {
            m_buffer = storage::AlignedBuffer(std::max<std::size_t>(bytes, kGroupBytes));
        }
        std::vector<ByteSpan> unreadable;
        // Without a journal nothing is read, `unreadable` stays empty and every place is written
        // whole.
        if (m_journal != nullptr) {
            for (const Slice& slice : group) {
                if (auto go = checkPoint(phase, slice.span.begin); !go) {
                    return go;
                }
                auto data = m_buffer.span().subspan(slice.bufferOffset, slice.span.size());
                if (auto read = readPlace(slice.span, data, unreadable); !read) {
                    return read;
                }
                for (const ByteSpan& part : readableParts(slice.span, unreadable)) {
                    auto saved = m_journal->save(
                        part.begin, data.subspan(part.begin - slice.span.begin, part.size()));
                    if (!saved) {
                        return saved;
                    }
                }
            }
            // The saved contents must be synced before the first write of the group; otherwise an
            // interruption could leave places overwritten with no copy to restore.
            if (auto synced = m_journal->sync(); !synced) {
                return synced;
            }
        }
        // These pieces were not saved, so they are not written either. readRaw() gives no code
        // with its false, hence the fixed EIO.
        for (const ByteSpan& span : unreadable) {
            unwritten.push_back(errorRun(span, SectorFate::ReadError, EIO));
        }
        for (const Slice& slice : group) {
            if (auto go = checkPoint(phase, slice.span.begin); !go) {
                return go;
            }
            auto data = m_buffer.span().subspan(slice.bufferOffset, slice.span.size());
            // Overwrites the old contents in the buffer, which the journal holds by now. The whole
            // slice is filled from its own offset, so each part written below carries the stamps
            // of its own position.
            m_stamps.fill(data, slice.span.begin, round);
            // Unreadable pieces are left as they are.
            const std::vector<ByteSpan> parts = readableParts(slice.span, unreadable);
            for (const ByteSpan& part : parts) {
                auto written =
                    writeSpan(part.begin, data.subspan(part.begin - slice.span.begin, part.size()));
                if (!written) {
                    return tl::unexpected(written.error());
                }
                if (!*written) {
                    unwritten.push_back(errorRun(part, SectorFate::WriteError, EIO));
                }
            }
        }
    }
    return {};
}

// Appends to `runs` in the order of the places and, if asked, one figure per place to `lostBytes`.
// Round and salt must be those the places were stamped with.
storage::Status CheckIo::readBack(std::span<const ByteSpan> places, std::uint64_t round,
                                  FakePhase phase, std::vector<SectorRun>& runs,
                                  std::vector<std::uint64_t>* lostBytes) {
    // Places that follow one another on the card are read in one transfer (the dense run of
    // samples at the card's end, a band's chunks); where that fails, each on its own.
    std::size_t runEnd = 0;     // places before this one were read together
    bool runRead = false;       // the places up to runEnd are in m_buffer
    std::uint64_t runBegin = 0; // the card offset of m_buffer's first byte
    for (std::size_t i = 0; i < places.size(); ++i) {
        const ByteSpan& place = places[i];
        if (auto go = checkPoint(phase, place.begin); !go) {
            return go;
        }
        // Gathers the next run of adjoining places. With 4096-byte places at 0, 4096, 8192 and
        // 20480, the first three are read as one transfer of 12,288 bytes and the fourth on its
        // own.
        if (i >= runEnd) {
            std::uint64_t bytes = place.size();
            runEnd = i + 1;
            while (runEnd < places.size() && places[runEnd].begin == places[runEnd - 1].end &&
                   bytes + places[runEnd].size() <= kFlushChunkBytes) {
                bytes += places[runEnd].size();
                ++runEnd;
            }
            runRead = false;
            runBegin = place.begin;
            if (runEnd - i > 1) {
                if (m_buffer.size() < bytes) {
                    m_buffer = storage::AlignedBuffer(std::max<std::size_t>(bytes, kGroupBytes));
                }
                auto whole = readRaw(place.begin, m_buffer.span().first(bytes));
                if (!whole) {
                    return tl::unexpected(whole.error());
                }
                // False leaves every place of this run to readPlace(), which narrows the failure
                // down to pieces.
                runRead = *whole;
            }
        }
        // Cannot replace a buffer that holds a joined run: that buffer is already at least as
        // large as the run, and so as any place in it.
        if (m_buffer.size() < place.size()) {
            m_buffer = storage::AlignedBuffer(std::max<std::size_t>(place.size(), kGroupBytes));
        }
        std::span<std::byte> data = m_buffer.span().first(place.size());
        std::vector<ByteSpan> unreadable;
        if (runRead) {
            data = m_buffer.span().subspan(place.begin - runBegin, place.size());
        } else if (auto read = readPlace(place, data, unreadable); !read) {
            return read;
        }
        const std::size_t first = runs.size();
        for (std::uint64_t at = place.begin; at < place.end;) {
            // An unreadable piece is found only by its exact begin, so `at` has to move in the
            // same steps readPlace() used.
            const auto bad = std::find_if(unreadable.begin(), unreadable.end(),
                                          [&](const ByteSpan& s) { return s.begin == at; });
            if (bad != unreadable.end()) {
                runs.push_back(errorRun(*bad, SectorFate::ReadError, EIO));
                at = bad->end;
                continue;
            }
            // With no unreadable piece the place is compared in one go; otherwise piece by piece,
            // so that the next unreadable one is not run over.
            const std::uint64_t end =
                unreadable.empty() ? place.end : std::min(place.end, at + m_placeBytes);
            AppendStampRuns(runs, data.subspan(at - place.begin, end - at), at, m_salt, round);
            at = end;
        }
        if (lostBytes != nullptr) {
            std::uint64_t lost = 0;
            // Sums only the runs appended since `first`, so each place gets its own figure.
            for (std::size_t r = first; r < runs.size(); ++r) {
                lost += IsLost(runs[r].fate) ? runs[r].end - runs[r].begin : 0;
            }
            lostBytes->push_back(lost);
        }
        m_progress->placesChecked.fetch_add(1, std::memory_order_relaxed);
    }
    return {};
}

// Writes about `amount` bytes into the areas, treated as one ring, and returns how many were
// written: fewer when too much has to be passed over, up to a sector more because of rounding. A
// later call with the same first area goes on where this one ended.
storage::Result<std::uint64_t> CheckIo::flush(std::span<const ByteSpan> areas, std::uint64_t amount,
                                              std::span<const ByteSpan> avoid, std::uint64_t round,
                                              bool unchanged) {
    std::uint64_t total = 0;
    for (const ByteSpan& area : areas) {
        total += area.size();
    }
    // Also covers an empty list; below, the first area is used and the total is a divisor.
    if (total == 0) {
        return 0;
    }
    if (m_buffer.size() < kFlushChunkBytes) {
        m_buffer = storage::AlignedBuffer(kGroupBytes);
    }
    const std::uint32_t sector = m_device.sectorSize();
    std::uint64_t& cursor = m_flushCursors[areas.front().begin];
    std::uint64_t written = 0;
    std::uint64_t passedOver = 0; // bytes gone by without a write since the last one
    std::uint64_t position = cursor % total;
    // Chunks that cannot be read are gone round, but only for as much as was asked: a fake's
    // failing end must not be read through for a few MiB of writes.
    const std::uint64_t mostPassedOver = std::min(total, std::max(amount, kFlushChunkBytes));
    // Ends when enough is written or too much has gone by in a row. Asked for 4 MiB in areas of
    // 100 MiB, it gives up after 4 MiB without a write.
    while (written < amount && passedOver < mostPassedOver) {
        // The chunk at `position`, counted through the areas one after the other.
        std::uint64_t into = position;
        const ByteSpan* area = areas.data();
        // With areas of 10 and 5 MiB, position 12 MiB is 2 MiB into the second. The position stays
        // below the total, so the walk ends inside an area.
        while (into >= area->size()) {
            into -= area->size();
            ++area;
        }
        const std::uint64_t begin = area->begin + into;
        const ByteSpan chunk{
            begin, std::min({area->end, begin + kFlushChunkBytes, begin + (amount - written)})};
        // Whole sectors, but at least one, or the position would not move. For 1000 bytes at 512
        // per sector, two rounds of 512 are written.
        const std::uint64_t size = std::max<std::uint64_t>(chunk.size() / sector * sector, sector);
        position = (position + size) % total;
        std::uint64_t wroteHere = 0;
        for (const ByteSpan& piece : piecesOutside({chunk.begin, chunk.begin + size}, avoid)) {
            if (auto go = checkPoint(FakePhase::Flushing, written + wroteHere); !go) {
                return tl::unexpected(go.error());
            }
            auto data = m_buffer.span().first(piece.size());
            // In every other case the piece is read and written back as it was, so the journal
            // needs no entry for it.
            if (m_journal == nullptr && !unchanged) {
                m_stamps.fill(data, piece.begin, round); // nothing is kept, so nothing is read
            } else {
                auto read = readRaw(piece.begin, data);
                if (!read) {
                    return tl::unexpected(read.error());
                }
                if (!*read) {
                    continue; // nothing to put back, so nothing may be written
                }
            }
            auto done = writeSpan(piece.begin, data);
            if (!done) {
                return tl::unexpected(done.error());
            }
            wroteHere += *done ? piece.size() : 0;
        }
        written += wroteHere;
        // Any write in the chunk resets the count; a chunk wholly avoided, unreadable or refused
        // adds to it.
        passedOver = wroteHere != 0 ? 0 : passedOver + size;
    }
    // Stored only on a normal end; after an error the next call starts again from the old
    // position.
    cursor = position;
    return written;
}

// The parts of the span, whole sectors, that touch none of the avoided spans.
std::vector<ByteSpan> CheckIo::piecesOutside(const ByteSpan& span,
                                             std::span<const ByteSpan> avoid) const {
    std::vector<ByteSpan> inside;
    for (const ByteSpan& other : avoid) {
        if (span.overlaps(other)) {
            inside.push_back(other);
        }
    }
    // The sweep below needs the avoided spans in order of their begin; they may overlap one
    // another.
    std::sort(inside.begin(), inside.end(),
              [](const ByteSpan& a, const ByteSpan& b) { return a.begin < b.begin; });
    const std::uint32_t sector = m_device.sectorSize();
    std::vector<ByteSpan> pieces;
    std::uint64_t from = span.begin;
    // Rounds the begin up and the end down, so a sector touched even in part is left out. With
    // 512-byte sectors, span 0-4096 and 1000-1100 avoided, the pieces are 0-512 and 1536-4096.
    auto keep = [&](std::uint64_t to) {
        const std::uint64_t begin = (from + sector - 1) / sector * sector;
        const std::uint64_t end = std::min(to, span.end) / sector * sector;
        if (begin < end) {
            pieces.push_back({begin, end});
        }
    };
    for (const ByteSpan& other : inside) {
        if (other.begin > from) {
            keep(other.begin);
        }
        // The maximum keeps a short span lying inside a longer one from moving the start back into
        // avoided bytes.
        from = std::max(from, other.end);
    }
    // The rest after the last avoided span; nothing is added when that span reaches the end.
    keep(span.end);
    return pieces;
}

} // namespace quilvorn::engines
