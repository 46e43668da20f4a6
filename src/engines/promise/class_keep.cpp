/*
 * Saves the region a class check will overwrite into an undo journal, supplies the stamps written
 * over it, and puts the saved data back. The order is start, save, data for each write, then
 * putBack, which must also follow a save that failed or was stopped. One 4 MiB buffer serves both
 * saving and stamping, which works because saving is over before the first stamp is made. Each
 * step leaves its outcome in the ClassReport and moves the shared progress along.
 */
#include "class_keep.h"

#include "engines/fake/fake_texts.h"
#include "engines/promise/promise_check.h"
#include "engines/promise/promise_io.h"

#include <system_error>

namespace quilvorn::engines {

namespace {

// Room the host's disk keeps beside the journal.
constexpr std::uint64_t kJournalMargin = 64ull << 20;

// Counts the putting back in the progress, for the watch on a card that stops answering.
class CountedDevice final : public storage::ForwardingDevice {
public:
    CountedDevice(storage::BlockDevice& device, PromiseProgress* progress)
        : ForwardingDevice(device), m_progress(progress) {}
    storage::Result<std::size_t> readAt(std::uint64_t offset, std::span<std::byte> data) override {
        return counted(ForwardingDevice::readAt(offset, data));
    }
    storage::Result<std::size_t> writeAt(std::uint64_t offset,
                                         std::span<const std::byte> data) override {
        auto done = counted(ForwardingDevice::writeAt(offset, data));
        // Only successful writes add to bytesDone; reads and failed calls still raise the
        // operation count.
        if (done && m_progress != nullptr) {
            m_progress->bytesDone += *done;
        }
        return done;
    }

private:
    storage::Result<std::size_t> counted(storage::Result<std::size_t> done) {
        if (m_progress != nullptr) {
            ++m_progress->operations;
        }
        return done;
    }
    PromiseProgress* m_progress;
};

// Restarts the byte count for a new phase; the totals of bytes read, bytes written and operations
// run on across phases.
void enter(const ClassParams& params, PromisePhase phase, std::uint64_t bytesToDo) {
    if (params.progress != nullptr) {
        params.progress->phase = static_cast<int>(phase);
        params.progress->bytesToDo = bytesToDo;
        params.progress->bytesDone = 0;
    }
}

} // namespace

ClassKeeper::ClassKeeper(UndoJournal journal, std::uint64_t salt)
    : m_journal(std::move(journal)), m_stamps(salt),
      m_buffer(kSubUnitBytes, storage::AlignedBuffer::kDefaultAlignment) {}

// Takes its steps from the least binding on: leftovers, room on the disk, then the journal file.
// Nullopt leaves report.end at Failed, as the caller set it up.
std::optional<ClassKeeper> ClassKeeper::start(const ClassParams& params, ClassReport& report) {
    storage::BlockDevice& device = *params.device;
    const std::filesystem::path& directory = params.journalDirectory;
    if (directory.empty()) {
        report.error = "There is no directory for the undo journal; nothing was written.";
        return std::nullopt;
    }
    enter(params, PromisePhase::Restoring, 0);
    CountedDevice counted(device, params.progress);
    // Stands in for a note the caller left empty, so there is always something to call.
    const LeftoverNote quiet = [](const std::string&, bool) {};
    // This has to come before save: otherwise the stamps a killed run left on the card would be
    // journaled as if they were the card's own data.
    PutBackLeftovers(directory, counted, nullptr, params.note ? params.note : quiet);
    std::error_code ec;
    std::filesystem::create_directories(directory, ec);
    const auto space = std::filesystem::space(directory, ec);
    // A region of 1 GiB needs 1088 MiB free, margin included. When the free space cannot be found
    // out, the check is skipped and making or filling the journal shows whether there is room.
    if (!ec && space.available < report.regionBytes + kJournalMargin) {
        report.error = "The undo journal needs " + MegabytesText(report.regionBytes) + " in " +
                       directory.string() + ", which has " + MegabytesText(space.available) +
                       " free; nothing was written. Check a smaller part of the card.";
        return std::nullopt;
    }
    const std::uint64_t salt = NewJournalSalt();
    const auto file = JournalFileFor(directory, salt);
    auto journal = UndoJournal::create(
        file, JournalHeader{salt, device.sizeBytes(), device.sectorSize(), params.devicePath});
    if (!journal) {
        report.error = "Cannot make the undo journal " + file.string() + ": " +
                       journal.error().message() + "; nothing was written.";
        return std::nullopt;
    }
    report.keptData = true;
    return ClassKeeper(std::move(*journal), salt);
}

bool ClassKeeper::save(const ClassParams& params, ClassReport& report) {
    enter(params, PromisePhase::Saving, report.regionBytes);
    // The region is a whole number of 4 MiB sub-units, so each pass fills the buffer completely
    // and none reaches past the region.
    for (std::uint64_t at = 0; at < report.regionBytes; at += kSubUnitBytes) {
        if (params.stop != nullptr && params.stop->load() != 0) {
            report.end = PromiseEnd::Stopped;
            return false;
        }
        if (const storage::Status read = ReadWhole(*params.device, at, m_buffer.span()); !read) {
            report.error = DescribeFailure(read.error()) + "; nothing was written.";
            return false;
        }
        if (const storage::Status saved = m_journal.save(at, m_buffer.span()); !saved) {
            report.error = DescribeJournalFailure(saved.error(), m_journal.path());
            return false;
        }
        report.savedBytes += kSubUnitBytes;
        if (params.progress != nullptr) {
            params.progress->bytesRead += kSubUnitBytes;
            params.progress->bytesDone += kSubUnitBytes;
            ++params.progress->operations;
        }
    }
    // The journal must be on the disk before the first write to the card; otherwise a crash could
    // lose the saved data after the card's copy was overwritten.
    if (const storage::Status synced = m_journal.sync(); !synced) {
        report.error = DescribeJournalFailure(synced.error(), m_journal.path());
        return false;
    }
    return true;
}

// The span points into the shared buffer, so it holds only until the next call, and bytes may be
// at most 4 MiB. writeUnits fits this: it asks for 512 KiB and writes it before asking again.
std::span<const std::byte> ClassKeeper::data(std::uint64_t offset, std::size_t bytes) {
    const auto out = m_buffer.span().first(bytes);
    m_stamps.fill(out, offset, 0);
    return out;
}

void ClassKeeper::putBack(const ClassParams& params, ClassReport& report, bool wrote) {
    if (!wrote) {
        // The card holds what was saved: nothing goes back, and the journal has no use.
        if (m_journal.remove()) {
            report.dataLine = "Nothing on the card was overwritten.";
            return;
        }
        report.keptJournal = m_journal.path();
        report.dataLine = DescribeJournalKept(m_journal.path());
        return;
    }
    // The amount to do is what was saved, the whole region, even if the writing stopped after a
    // few units.
    enter(params, PromisePhase::Restoring, report.savedBytes);
    CountedDevice counted(*params.device, params.progress);
    const ReplayOutcome outcome = m_journal.replay(counted, ReplayScope::All);
    report.restoredPlaces = outcome.restored;
    report.unrestoredPlaces = outcome.failed;
    // The && order protects the data: the journal is removed only after every place went back, so
    // a failed place keeps its saved copy.
    if (outcome.complete() && m_journal.finished() && m_journal.remove()) {
        report.dataLine = "The card's data went back: " + MegabytesText(report.savedBytes) +
                          " as they were before the check.";
        return;
    }
    report.keptJournal = m_journal.path();
    // The data is back and only the file remains, so the check's own result stands and no error is
    // set.
    if (outcome.complete()) {
        report.dataLine = DescribeJournalKept(m_journal.path());
        return;
    }
    report.dataLine = DescribeUnrestored(outcome, m_journal.path());
    // An earlier error, such as a failed write, keeps its place, and dataLine carries the news
    // about the data. Filling an empty error also keeps RunClassCheck from marking the run as
    // finished.
    if (report.error.empty()) {
        report.error = report.dataLine;
    }
    // Overrides a stop too: data that did not go back outweighs how the run ended.
    report.end = PromiseEnd::Failed;
}

} // namespace quilvorn::engines
