/*
 * Keeps the saved contents of card places in a locked file and puts them back on the card later. A
 * new journal goes through create, then save and sync before each overwrite, then replay and
 * remove; one left behind enters through open, where load rebuilds the same state from the file.
 * Records are written only through append, which puts them at m_end, so the file grows in the
 * order of the calls. m_entries keeps where each place's contents lie rather than the contents
 * themselves, and m_pending counts down from its end as replay works backwards.
 */
#include "undo_journal.h"

#include "engines/fake/stamp.h"
#include "storage/aligned_buffer.h"
#include "storage/host_file.h"
#include "storage/user_dirs.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <pwd.h>
#include <random>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quilvorn::engines {

namespace {

using storage::IoOp;
namespace fs = std::filesystem;

constexpr char kMagic[8] = {'Q', 'V', 'U', 'N', 'D', 'O', '0', '1'};
constexpr std::byte kEntry{'E'};
constexpr std::byte kPending{'R'};
constexpr std::byte kFinished{'D'};
// Pending marks go in every this many places written back.
constexpr std::size_t kPendingMarkEvery = 64;
// Sector sizes a journal may name.
constexpr std::uint32_t kMostSectorBytes = 1u << 20;

// The check sealing each record: FNV-1a over 64-bit words (and the bytes left over), quick
// enough for megabytes of saved contents.
std::uint64_t checkOf(std::span<const std::byte> bytes) {
    std::uint64_t hash = 1469598103934665603ull;
    std::size_t at = 0;
    // Whole words first, then single bytes: 20 bytes make two words and four byte steps.
    for (; at + 8 <= bytes.size(); at += 8) {
        std::uint64_t word = 0;
        std::memcpy(&word, bytes.data() + at, sizeof(word));
        hash = (hash ^ word) * 1099511628211ull;
        // Multiplying carries changes only towards the higher bits, so the upper half is folded
        // into the lower one to let them reach the low bits too.
        hash ^= hash >> 32;
    }
    for (; at < bytes.size(); ++at) {
        hash = (hash ^ static_cast<std::uint8_t>(bytes[at])) * 1099511628211ull;
    }
    return hash;
}

// Little-endian integers into and out of a byte string.
class Record {
public:
    explicit Record(std::byte type) { m_bytes.push_back(type); }
    // Appends the lowest size bytes of value, lowest first: 0x1234 with size 4 becomes 34 12 00
    // 00. Higher bytes are dropped, so the value must fit the size.
    Record& put(std::uint64_t value, int size = 8) {
        for (int i = 0; i < size; ++i) {
            m_bytes.push_back(static_cast<std::byte>(value >> (8 * i)));
        }
        return *this;
    }
    Record& put(std::span<const std::byte> bytes) {
        m_bytes.insert(m_bytes.end(), bytes.begin(), bytes.end());
        return *this;
    }
    // The record with its check appended.
    std::vector<std::byte> sealed() {
        // The check is computed before put appends it, so it covers the type byte and the fields
        // but not itself. The bytes are then moved out, which leaves the record spent: it is
        // sealed once, as the last step.
        put(checkOf(m_bytes));
        return std::move(m_bytes);
    }

private:
    std::vector<std::byte> m_bytes;
};

// The reverse of Record::put: it starts at the highest byte and shifts down to the first, so 34 12
// with size 2 gives 0x1234.
std::uint64_t getValue(const std::byte* at, int size = 8) {
    std::uint64_t value = 0;
    for (int i = size - 1; i >= 0; --i) {
        value = (value << 8) | static_cast<std::uint8_t>(at[i]);
    }
    return value;
}

// Fills the whole of out or returns false with errno set, since pread may deliver less than asked.
// Giving the position each time leaves the descriptor's own file position out of it, so reads and
// appends do not disturb each other.
bool readWhole(int fd, std::byte* out, std::size_t size, std::uint64_t at) {
    for (std::size_t done = 0; done < size;) {
        const ssize_t n = ::pread(fd, out + done, size - done, static_cast<off_t>(at + done));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            // The end of the file is no error to pread and leaves errno as it was, so a code is
            // set here for callers that report errno.
            if (n == 0) {
                errno = ENODATA;
            }
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Syncing a file does not make its name durable; the directory entry needs a sync of its own,
// after a file is made and after one is deleted.
storage::Status syncDirectoryOf(const fs::path& file) {
    storage::UniqueFd dir(::open(file.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir || ::fsync(dir.get()) != 0) {
        return storage::fail(errno, IoOp::Write);
    }
    return {};
}

// Whether the whole place reads back as its saved contents.
bool holdsSaved(storage::BlockDevice& device, std::uint64_t offset,
                std::span<const std::byte> saved) {
    storage::AlignedBuffer back(saved.size());
    auto read = device.readAt(offset, back.span());
    // A short read counts as a mismatch, because the bytes past its end were never compared.
    return read && *read == saved.size() &&
           std::memcmp(back.data(), saved.data(), saved.size()) == 0;
}

// Writes a saved place back. A write that fails but leaves the place as saved is no failure.
storage::Status writeBack(storage::BlockDevice& device, std::uint64_t offset,
                          std::span<const std::byte> saved) {
    auto written = device.writeAt(offset, saved);
    if ((written && *written == saved.size()) || holdsSaved(device, offset, saved)) {
        return {};
    }
    // A short write brings no error of its own, so it is reported as EIO at the place's offset.
    return tl::unexpected(written ? storage::IoError{EIO, offset, IoOp::Write} : written.error());
}

storage::IoError damaged(std::string reason) {
    return storage::IoError{EBADMSG, 0, IoOp::Read, std::move(reason)};
}

} // namespace

storage::Result<UndoJournal> UndoJournal::create(const fs::path& file,
                                                 const JournalHeader& header) {
    std::error_code ec;
    fs::create_directories(file.parent_path(), ec);
    UndoJournal journal;
    journal.m_path = file;
    journal.m_header = header;
    // O_EXCL makes an existing file an error, so the saved contents in an older journal cannot be
    // overwritten by a new one.
    journal.m_fd.reset(::open(file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!journal.m_fd) {
        return storage::fail(errno, IoOp::Open);
    }
    // Waits only while a recovery looks at the still empty file, which it keeps.
    if (::flock(journal.m_fd.get(), LOCK_EX) != 0) {
        return storage::fail(errno, IoOp::Open);
    }
    const auto path = std::as_bytes(std::span(header.devicePath.data(), header.devicePath.size()));
    // The constructor takes the first byte of the magic and the next put the other seven. With the
    // salt (8), the card size (8), the sector size (4) and the path length (4) that makes 32 fixed
    // bytes, which load reads first. An 8-byte path then gives a record of 32 + 8 + 8 = 48 bytes,
    // and the first saved place starts at 48.
    Record record(std::byte{kMagic[0]});
    record.put(std::as_bytes(std::span(kMagic + 1, sizeof(kMagic) - 1)))
        .put(header.salt)
        .put(header.deviceBytes)
        .put(header.sectorSize, 4)
        .put(path.size(), 4)
        .put(path);
    if (auto done = journal.append(record.sealed()); !done) {
        return tl::unexpected(done.error());
    }
    // The header and then the directory entry are made durable before the journal is handed out,
    // so a place saved and synced later is not lost for want of a file that can be found and read
    // after a crash.
    if (auto done = journal.sync(); !done) {
        return tl::unexpected(done.error());
    }
    if (auto done = syncDirectoryOf(file); !done) {
        return tl::unexpected(done.error());
    }
    return journal;
}

storage::Result<UndoJournal> UndoJournal::open(const fs::path& file) {
    UndoJournal journal;
    journal.m_path = file;
    journal.m_fd.reset(::open(file.c_str(), O_RDWR | O_CLOEXEC));
    if (!journal.m_fd) {
        return storage::fail(errno, IoOp::Open);
    }
    // Does not wait, unlike create: a lock held elsewhere means the journal is in use, and the
    // caller learns this as EBUSY. The lock belongs to the open descriptor, so it lasts until m_fd
    // is closed and moves along with the journal.
    if (::flock(journal.m_fd.get(), LOCK_EX | LOCK_NB) != 0) {
        return storage::fail(errno == EWOULDBLOCK ? EBUSY : errno, IoOp::Open);
    }
    if (auto loaded = journal.load(); !loaded) {
        return tl::unexpected(loaded.error());
    }
    return journal;
}

storage::Status UndoJournal::load() {
    const int fd = m_fd.get();
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        return storage::fail(errno, IoOp::Read);
    }
    const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
    // Header.
    std::array<std::byte, 32> head{};
    if (size < head.size() || !readWhole(fd, head.data(), head.size(), 0) ||
        std::memcmp(head.data(), kMagic, sizeof(kMagic)) != 0) {
        return tl::unexpected(damaged("it does not begin as a journal"));
    }
    const std::uint64_t pathBytes = getValue(head.data() + 28, 4);
    const std::uint64_t headerBytes = head.size() + pathBytes;
    std::vector<std::byte> header(headerBytes + 8);
    if (pathBytes > 4096 || size < header.size() ||
        !readWhole(fd, header.data(), header.size(), 0) ||
        getValue(header.data() + headerBytes) != checkOf(std::span(header).first(headerBytes))) {
        return tl::unexpected(damaged("its header does not check out"));
    }
    m_header.salt = getValue(header.data() + 8);
    m_header.deviceBytes = getValue(header.data() + 16);
    m_header.sectorSize = static_cast<std::uint32_t>(getValue(header.data() + 24, 4));
    m_header.devicePath.assign(reinterpret_cast<const char*>(header.data() + head.size()),
                               pathBytes);
    if (m_header.deviceBytes == 0 || m_header.sectorSize == 0 ||
        m_header.sectorSize > kMostSectorBytes) {
        return tl::unexpected(damaged("its header names a card of " +
                                      std::to_string(m_header.deviceBytes) + " bytes with " +
                                      std::to_string(m_header.sectorSize) + "-byte sectors"));
    }

    // Records, up to the first that is torn or does not check out.
    std::uint64_t at = header.size();
    std::vector<std::byte> buffer;
    for (;;) {
        std::array<std::byte, 13> fixed{};
        // Nine bytes is the smallest record there is, a finished mark of one byte with its 8-byte
        // check, so fewer than that cannot hold another record.
        if (at + 9 > size || !readWhole(fd, fixed.data(), 9, at)) {
            break;
        }
        const std::byte type = fixed[0];
        std::uint64_t recordBytes = 0;
        std::uint64_t offset = 0;
        std::uint64_t length = 0;
        if (type == kEntry) {
            // The fixed part of a saved place is 13 bytes: type (1), offset (8) and length (4).
            // The length must be known before the record's full size is.
            if (at + 13 > size || !readWhole(fd, fixed.data(), 13, at)) {
                break;
            }
            offset = getValue(fixed.data() + 1);
            length = getValue(fixed.data() + 9, 4);
            recordBytes = 13 + length;
        } else if (type == kPending) {
            recordBytes = 9;
        } else if (type == kFinished) {
            recordBytes = 1;
        } else {
            break;
        }
        if (at + recordBytes + 8 > size) {
            break;
        }
        // Read only once its length is known to be one the check saves.
        if (type == kEntry &&
            (length == 0 || length > kMostJournalEntryBytes || offset > m_header.deviceBytes ||
             length > m_header.deviceBytes - offset)) {
            // This fails the whole load, where a torn record merely ends it. Testing the offset
            // against the card size first keeps the subtraction from wrapping: on a card of 1000
            // bytes, offset 900 leaves room for 100.
            return tl::unexpected(damaged("a saved place of " + std::to_string(length) +
                                          " bytes at offset " + std::to_string(offset) +
                                          " does not fit a card of " +
                                          std::to_string(m_header.deviceBytes) + " bytes"));
        }
        buffer.resize(recordBytes + 8);
        if (!readWhole(fd, buffer.data(), buffer.size(), at) ||
            getValue(buffer.data() + recordBytes) !=
                checkOf(std::span(buffer).first(recordBytes))) {
            break;
        }
        // Records are applied in file order, so the last one decides what is pending: 150 saved
        // places followed by a mark of 86 leave entries 0 to 85 to write back. The mark is capped
        // at the number of entries read, which keeps the index replay takes from it within
        // m_entries.
        if (type == kEntry) {
            m_entries.push_back({offset, static_cast<std::uint32_t>(length), at + 13});
            m_pending = m_entries.size();
        } else if (type == kPending) {
            m_pending = std::min<std::size_t>(m_entries.size(), getValue(buffer.data() + 1));
        } else {
            m_finished = true;
        }
        at += buffer.size();
    }
    // Only records that checked out are counted, so the next append starts right after them, over
    // any torn tail.
    m_end = at;
    return {};
}

// Passes the status through unchanged and keeps the first failure only, as later ones may just
// follow from it.
storage::Status UndoJournal::noteFileFailure(storage::Status status) {
    if (!status && !m_fileFailure) {
        m_fileFailure = status.error();
    }
    return status;
}

storage::Status UndoJournal::append(std::span<const std::byte> record) {
    if (auto written = storage::WriteAllAt(m_fd.get(), record.data(), record.size(), m_end);
        !written) {
        return noteFileFailure(storage::fail(written.error().code, IoOp::Write));
    }
    // Moves on only after a complete write. A record that failed halfway is written over by the
    // next one instead of leaving a gap at which load would stop.
    m_end += record.size();
    return {};
}

storage::Status UndoJournal::save(std::uint64_t offset, std::span<const std::byte> contents) {
    if (contents.empty() || contents.size() > kMostJournalEntryBytes) {
        return storage::fail(EINVAL, IoOp::Write, offset); // a journal that would not load
    }
    Record record(kEntry);
    record.put(offset).put(contents.size(), 4).put(contents);
    // Taken before append moves m_end. The contents start 13 bytes into the record: with m_end at
    // 48, a place of 4096 bytes has its contents at 61, and the next record goes to 48 + 13 + 4096
    // + 8 = 4165.
    const std::uint64_t at = m_end;
    if (auto done = append(record.sealed()); !done) {
        return done;
    }
    // Listed only once its record is written, so each entry has contents in the file to be read
    // back.
    m_entries.push_back({offset, static_cast<std::uint32_t>(contents.size()), at + 13});
    m_pending = m_entries.size();
    return {};
}

storage::Status UndoJournal::sync() {
    if (::fdatasync(m_fd.get()) != 0) {
        return noteFileFailure(storage::fail(errno, IoOp::Write));
    }
    return {};
}

// Reads the contents straight from their position, without computing the record's check again. The
// buffer must be exactly as long as the entry, and an index out of range throws from at().
storage::Status UndoJournal::readEntry(std::size_t index, std::span<std::byte> out) const {
    const JournalEntry& entry = m_entries.at(index);
    if (out.size() != entry.length ||
        !readWhole(m_fd.get(), out.data(), out.size(), entry.fileOffset)) {
        return storage::fail(out.size() != entry.length ? EINVAL : errno, IoOp::Read, entry.offset);
    }
    return {};
}

// Sector by sector: what still holds a stamp of the check goes back; what holds the saved
// contents needs nothing; anything else was written since, or cannot be read, and is left.
storage::Status UndoJournal::putBackStamped(storage::BlockDevice& device,
                                            const StampPattern& stamps, const JournalEntry& entry,
                                            std::span<const std::byte> saved,
                                            ReplayOutcome& outcome,
                                            std::atomic<std::uint64_t>* moved) {
    // The unit that goes back or stays as a whole. It is at least one stamp long, so a stamp can
    // be recognised in it; with 4096-byte sectors and 512-byte stamps, one stamp among the eight
    // is enough to put the whole sector back.
    const std::size_t unit = std::max<std::size_t>(m_header.sectorSize, kStampBytes);
    storage::AlignedBuffer now(entry.length);
    auto whole = device.readAt(entry.offset, now.span());
    const bool readWholly = whole && *whole == entry.length;
    std::vector<bool> stamped;
    std::uint64_t leftBytes = 0;
    for (std::size_t at = 0; at < entry.length; at += unit) {
        const std::size_t size = std::min<std::size_t>(unit, entry.length - at);
        const auto part = now.span().subspan(at, size);
        bool readable = readWholly;
        // One unreadable sector can fail the read of the whole place, so each unit is then read
        // alone and only those that still fail are left.
        if (!readWholly) {
            auto piece = device.readAt(entry.offset + at, part);
            readable = piece && *piece == size;
        }
        const bool ours = readable && HoldsStampOf(stamps, part, entry.offset + at);
        stamped.push_back(ours);
        if (!ours && (!readable || std::memcmp(part.data(), saved.data() + at, size) != 0)) {
            leftBytes += size;
        }
    }
    if (moved != nullptr) {
        moved->fetch_add(entry.length, std::memory_order_relaxed);
    }
    bool wrote = false;
    // Neighbouring stamped units go back in one write. In a place of 16384 bytes with 4096-byte
    // units of which all but the third are stamped, the writes cover 0 to 8192 and 12288 to 16384.
    // Every unit was judged above before the first write, so no write here can change what another
    // unit is judged by.
    for (std::size_t first = 0; first < stamped.size();) {
        if (!stamped[first]) {
            ++first;
            continue;
        }
        std::size_t last = first;
        while (last < stamped.size() && stamped[last]) {
            ++last;
        }
        const std::size_t from = first * unit;
        // The last unit may be shorter than the others, so the end is held to the length of the
        // place.
        const std::size_t to = std::min<std::size_t>(last * unit, entry.length);
        if (auto done = writeBack(device, entry.offset + from, saved.subspan(from, to - from));
            !done) {
            return done;
        }
        if (moved != nullptr) {
            moved->fetch_add(to - from, std::memory_order_relaxed);
        }
        wrote = true;
        first = last;
    }
    // A place can count as both restored and left alone, when some units went back and others did
    // not. One that already held its saved contents counts as neither. A failed write returns
    // before this point, so such a place is not counted until a replay gets through it.
    outcome.restored += wrote ? 1 : 0;
    outcome.leftAlone += leftBytes != 0 ? 1 : 0;
    outcome.leftAloneBytes += leftBytes;
    return {};
}

ReplayOutcome UndoJournal::replay(storage::BlockDevice& device, ReplayScope scope,
                                  std::atomic<std::uint64_t>* moved) {
    ReplayOutcome outcome;
    const StampPattern stamps(m_header.salt);
    storage::AlignedBuffer buffer;
    std::size_t sinceMark = 0;
    // A journal that cannot take its marks any more only loses its place: the writes went
    // through, and a later replay writes the same contents again.
    bool marking = true;
    // Appends how many entries remain and syncs it, so that a later load resumes there. After the
    // first failure no further mark is tried, though the writing back goes on.
    auto mark = [&] {
        Record record(kPending);
        record.put(m_pending);
        marking = marking && append(record.sealed()) && sync();
        sinceMark = 0;
    };
    while (m_pending > 0) {
        const std::size_t index = m_pending - 1;
        const JournalEntry& entry = m_entries[index];
        // The buffer is kept while places have the same length, and replaced otherwise because
        // readEntry takes only an exact fit.
        if (buffer.size() != entry.length) {
            buffer = storage::AlignedBuffer(entry.length);
        }
        storage::Status restored = readEntry(index, buffer.span());
        if (restored && scope == ReplayScope::Stamped) {
            restored = putBackStamped(device, stamps, entry, buffer.span(), outcome, moved);
        } else if (restored) {
            restored = writeBack(device, entry.offset, buffer.span());
            if (restored) {
                ++outcome.restored;
                if (moved != nullptr) {
                    moved->fetch_add(entry.length, std::memory_order_relaxed);
                }
            }
        }
        if (!restored) {
            // Stop here: the places saved before this one must go back after it, so a later
            // replay starts again from this place.
            outcome.failed = m_pending;
            outcome.firstError = restored.error();
            break;
        }
        // Lowered only after the place is dealt with, so a mark never claims more than was done.
        // With 150 entries the marks say 86, 22 and, from the one after the loop, 0; a crash
        // between marks repeats at most the places handled since the last one.
        m_pending = index;
        if (++sinceMark == kPendingMarkEvery) {
            mark();
        }
    }
    // Also runs after a failure, to note the places done since the last mark; the one that failed
    // still counts as pending.
    if (sinceMark != 0) {
        mark();
    }
    // A finished mark needs every place written back and every progress mark stored. With nothing
    // pending the loop is skipped and the mark is written at once.
    if (outcome.complete() && marking) {
        Record done(kFinished);
        m_finished = append(done.sealed()) && sync();
    }
    return outcome;
}

storage::Status UndoJournal::remove() {
    m_fd.reset();
    if (::unlink(m_path.c_str()) != 0) {
        return storage::fail(errno, IoOp::Write);
    }
    // Without this a crash could bring back the name of a journal already deleted, and the next
    // search would find it again.
    return syncDirectoryOf(m_path);
}

fs::path DefaultJournalDirectory() {
    const fs::path base =
        storage::UserBaseDirectory("XDG_STATE_HOME", fs::path(".local") / "state");
    return base.empty() ? fs::path{} : base / "quilvorn";
}

std::uint64_t NewJournalSalt() {
    std::random_device device;
    std::uint64_t salt = 0;
    while (salt == 0) {
        // Each draw gives 32 bits, so two make up the 64. The loop draws again on 0, the value an
        // unset JournalHeader holds.
        salt = (static_cast<std::uint64_t>(device()) << 32) ^ device();
    }
    return salt;
}

fs::path JournalFileFor(const fs::path& directory, std::uint64_t salt) {
    // The start time first, so that names sort from the oldest journal to the newest.
    const auto now = std::chrono::duration_cast<std::chrono::microseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    char name[64];
    // Both numbers are padded to 16 hex digits, which makes the order by text the same as the
    // order by time. The salt tells apart journals started in the same microsecond. The name takes
    // 51 characters, within the 64 of the buffer.
    std::snprintf(name, sizeof(name), "fakecheck-%016llx-%016llx.journal",
                  static_cast<unsigned long long>(now), static_cast<unsigned long long>(salt));
    return directory / name;
}

std::vector<fs::path> JournalFilesIn(const fs::path& directory) {
    std::vector<fs::path> found;
    std::error_code ec;
    // With the error code given, a directory that is missing or cannot be opened yields no items,
    // and so an empty list.
    for (const auto& item : fs::directory_iterator(directory, ec)) {
        const std::string name = item.path().filename().string();
        if (name.rfind("fakecheck-", 0) == 0 && item.path().extension() == ".journal") {
            found.push_back(item.path());
        }
    }
    std::sort(found.begin(), found.end());
    return found;
}

std::vector<fs::path> JournalDirectoriesToSearch(const fs::path& directory) {
    std::vector<fs::path> found;
    // Adds a directory once, and only if it exists and can be looked at. Paths are compared by
    // what they lead to, so a link to a directory already listed is not searched twice.
    auto add = [&](const fs::path& dir) {
        std::error_code ec;
        if (dir.empty() || !fs::is_directory(dir, ec)) {
            return;
        }
        for (const fs::path& known : found) {
            if (fs::equivalent(known, dir, ec)) {
                return;
            }
        }
        found.push_back(dir);
    };
    add(directory);
    add(DefaultJournalDirectory());
    // Other accounts' checks of the card (a user's, before root checks it) keep their journals
    // in their own homes.
    ::setpwent();
    std::vector<char> scratch(16384);
    passwd entry{};
    passwd* next = nullptr;
    while (::getpwent_r(&entry, scratch.data(), scratch.size(), &next) == 0 && next != nullptr) {
        // The strings of the account lie in scratch and are overwritten by the next call, so the
        // path is built from them at once. Accounts without an absolute home directory are passed
        // over.
        if (next->pw_dir != nullptr && next->pw_dir[0] == '/') {
            add(fs::path(next->pw_dir) / ".local" / "state" / "quilvorn");
        }
    }
    ::endpwent();
    return found;
}

// Steps through data one stamp at a time from its start and stops at the first match. Bytes at the
// end too few for a whole stamp are not looked at, so data shorter than one stamp gives false.
bool HoldsStampOf(const StampPattern& stamps, std::span<const std::byte> data,
                  std::uint64_t offset) {
    for (std::size_t at = 0; at + kStampBytes <= data.size(); at += kStampBytes) {
        switch (stamps.read(data.subspan(at, kStampBytes), offset + at, 0).state) {
        case StampState::Own:
        case StampState::OtherRound:
        case StampState::Alias:
        case StampState::Changed:
            return true;
        case StampState::Blank:
        case StampState::Foreign:
            break;
        }
    }
    return false;
}

} // namespace quilvorn::engines
