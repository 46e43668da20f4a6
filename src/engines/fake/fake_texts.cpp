/*
 * Turns the outcome of the capacity check into English: short names for phases, verdicts and
 * kinds, whole sentences for verdicts, evidence, failures and cache behaviour, and a shell command
 * that formats a card to the size it really holds. The functions work from their arguments alone
 * and keep no state, so they can be called in any order. Sizes pass through one helper that rounds
 * down to whole MB, and the longer form adds the exact byte count beside it. Text from outside
 * reaches the shell command only through the quoting helper. Nothing here touches the card or runs
 * the command.
 */
#include "fake_texts.h"

#include "storage/partition_table.h"
#include "storage/units.h"

#include <algorithm>
#include <cctype>

namespace quilvorn::engines {

namespace {

using storage::kMiB;

// Integer division drops the remainder, so a size just under 3 MiB prints as "2 MB" and anything
// below 1 MiB as "0 MB". Use FormatBytes where the exact figure matters.
std::string mib(std::uint64_t bytes) {
    return std::to_string(bytes / kMiB) + " MB";
}

// The text as one word for a shell: as it is when it is plain, else in single quotes.
std::string shellWord(const std::string& text) {
    // An empty text is not plain: left unquoted it would vanish from the command line and shift
    // the words after it. The cast to unsigned char is needed because isalnum is undefined for
    // negative char values, which bytes of non-ASCII paths can be.
    const bool plain = !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '/' || c == '.' || c == '_' ||
               c == '-';
    });
    if (plain) {
        return text;
    }
    std::string quoted = "'";
    for (const char c : text) {
        // Nothing can be escaped inside single quotes, so a quote in the text closes the string,
        // adds an escaped quote and opens the string again: a'b becomes 'a'\''b'.
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return quoted + "'";
}

const char* opName(storage::IoOp op) {
    switch (op) {
    case storage::IoOp::Read:
        return "reading";
    case storage::IoOp::Write:
        return "writing";
    // Any operation other than a read or a write is worded as opening, so a new IoOp value needs
    // its own case if that word does not fit it.
    default:
        return "opening";
    }
}

} // namespace

const char* FakePhaseText(FakePhase phase) {
    switch (phase) {
    case FakePhase::Starting:
        return "Starting";
    case FakePhase::Stamping:
        return "Stamping places over the whole card";
    case FakePhase::Flushing:
        return "Writing elsewhere to push the stamps out of any write cache";
    case FakePhase::Reading:
        return "Reading the stamps back";
    case FakePhase::FindingPeriod:
        return "Finding the distance at which addresses repeat";
    case FakePhase::FindingWindow:
        return "Finding where the repeating addresses begin";
    case FakePhase::FindingEnd:
        return "Finding where stored data ends";
    case FakePhase::Restoring:
        return "Putting the card's data back";
    case FakePhase::Done:
        return "Done";
    }
    // Reached only by a value without a case above; the switch has no default, which lets
    // compilers that check enum switches point out a phase added without a text.
    return "";
}

const char* FakeVerdictName(FakeVerdict verdict) {
    switch (verdict) {
    case FakeVerdict::Genuine:
        return "genuine";
    case FakeVerdict::Fake:
        return "fake";
    case FakeVerdict::Damaged:
        return "damaged";
    }
    return "";
}

// DescribeVerdict puts this text in parentheses without looking whether it is empty, so a report
// with the Fake verdict needs a kind other than None to read properly.
const char* FakeKindText(FakeKindSeen kind) {
    switch (kind) {
    case FakeKindSeen::None:
        return "";
    case FakeKindSeen::WrapAround:
        return "wrap-around";
    case FakeKindSeen::TailWindow:
        return "tail window";
    case FakeKindSeen::LostWrites:
        return "lost writes";
    case FakeKindSeen::IoErrors:
        return "I/O errors";
    case FakeKindSeen::Chain:
        return "chain";
    }
    return "";
}

std::string FormatBytes(std::uint64_t bytes) {
    return mib(bytes) + " (" + std::to_string(bytes) + " bytes)";
}

// The meaning of realBytes shifts with the verdict: for Fake it is the capacity the card holds,
// for Damaged the offset from which places fail. Genuine prints advertisedBytes alone.
std::string DescribeVerdict(const FakeCheckReport& report) {
    switch (report.verdict) {
    case FakeVerdict::Genuine:
        return "Genuine: every place checked kept its own data; the card holds " +
               FormatBytes(report.advertisedBytes) + ".";
    case FakeVerdict::Fake:
        return "Fake capacity: the card holds " + FormatBytes(report.realBytes) + ", not " +
               FormatBytes(report.advertisedBytes) + " (" + FakeKindText(report.kind) + ").";
    case FakeVerdict::Damaged:
        if (report.failsToTheEnd) {
            // The subtraction is unsigned, so realBytes must not exceed advertisedBytes. With 1000
            // MiB advertised and failures from 990 MiB on, the text speaks of the last 10 MB.
            return "Damaged: the last " + FormatBytes(report.advertisedBytes - report.realBytes) +
                   " of the card fail, from offset " + std::to_string(report.realBytes) +
                   " on; a fake card loses far more than its last places, so this is wear or "
                   "damage, not a smaller capacity.";
        }
        return "Damaged: places fail from offset " + std::to_string(report.realBytes) +
               " on, but places above them keep their data, as no capacity would explain.";
    }
    return "";
}

std::string DescribeEvidence(const FakeEvidence& evidence) {
    const std::string at = "Offset " + std::to_string(evidence.offset);
    const SectorRun& run = evidence.seen;
    switch (run.fate) {
    case SectorFate::Own:
        return at + " kept its own data.";
    case SectorFate::Alias:
        // heldOffset belongs to the first sector of the run, so the distance of the evidence into
        // the run is added. For a run beginning at 8192 that holds the data of 4096, evidence at
        // offset 8704 is 512 bytes in and names offset 4608.
        return at + " held the data written to offset " +
               std::to_string(run.heldOffset + (evidence.offset - run.begin)) + ".";
    case SectorFate::OtherRound:
        return at + " still held what was written there earlier: the new data was dropped.";
    case SectorFate::Changed:
        return at + " held its own data with " + std::to_string(run.changedBits) + " bits changed.";
    case SectorFate::Blank:
        // Only zero is told apart here; any other blankByte is printed as 0xFF.
        return at + " read back as all " + (run.blankByte == 0 ? "0x00" : "0xFF") + ".";
    case SectorFate::Foreign:
        return at + " read back as other data.";
    case SectorFate::ReadError:
        return at + " could not be read (" + storage::IoError{run.error}.message() + ").";
    // The run carries only the error itself, so it is wrapped in an IoError just to get its
    // message; the offset printed comes from the evidence.
    case SectorFate::WriteError:
        return at + " could not be written (" + storage::IoError{run.error}.message() + ").";
    }
    return at + ".";
}

std::string DescribeCheckFailure(const storage::IoError& error) {
    return std::string("The card failed ") + opName(error.op) + " at offset " +
           std::to_string(error.offset) + ": " + error.message() + ".";
}

std::string DescribeEveryWriteRefused() {
    return "The card took no write: it is write-protected (look at its lock switch) or can no "
           "longer write. Nothing on it was changed, and its capacity was not checked.";
}

std::string DescribeCardGone() {
    return "The card was removed or stopped answering during the check; its capacity was not "
           "judged.";
}

std::string DescribeCacheEchoes(std::uint64_t lowestBytes) {
    return "Places from offset " + std::to_string(lowestBytes) +
           " on held data written to other places, but not once the card had written elsewhere: "
           "a write cache answered for them, not shared storage.";
}

std::string DescribeEchoesAboveLoss(std::uint64_t firstBytes, std::uint64_t flushedBytes) {
    return "Places from offset " + std::to_string(firstBytes) +
           " on read back right, but not once the card had written " + mib(flushedBytes) +
           " above and below them: a write cache answered for them. Each narrowing step now "
           "writes as much.";
}

// Only the first error is quoted, however many places failed; the count tells how many remain in
// the journal.
std::string DescribeUnrestored(const ReplayOutcome& outcome, const std::filesystem::path& journal) {
    return std::to_string(outcome.failed) + " places of the card could not be put back (" +
           outcome.firstError.message() + "); their contents are kept in " + journal.string() +
           " and go back at the next check of this card.";
}

std::string DescribeJournalKept(const std::filesystem::path& journal) {
    return "Every place went back, but the journal " + journal.string() +
           " could not be closed; the next check of this card finds nothing to put back and "
           "removes it.";
}

std::string DescribeJournalFailure(const storage::IoError& error,
                                   const std::filesystem::path& journal) {
    // Names the directory rather than the journal file, and says outright that the card did not
    // fail, so that a full or read-only disk on the computer is not taken for a bad card.
    return "The undo journal could not be written in " + journal.parent_path().string() + " (" +
           error.message() + "); the check stopped there. The card did not fail.";
}

std::string DescribeCheckStopped(bool cardSilent, std::uint64_t restoredPlaces) {
    return std::string(cardSilent ? "Check stopped: the card did not answer" : "Check stopped") +
           "; " + std::to_string(restoredPlaces) + " places were put back.";
}

std::string DescribeCacheTurn(std::size_t places, std::uint64_t flushedBytes) {
    return std::to_string(places) + " places that read back right read wrong after " +
           mib(flushedBytes) +
           " had been written elsewhere: a write cache answered for them. Writing more.";
}

std::string DescribeFlushLimit(std::uint64_t flushedBytes) {
    return "Stopped writing elsewhere at " + mib(flushedBytes) +
           "; a write cache larger than that could still hide lost data.";
}

std::string DescribeEarlyLoss(std::uint64_t firstLostBytes, std::uint64_t flushedBytes) {
    return "Places from offset " + std::to_string(firstLostBytes) +
           " on lost their data as soon as they were written, and none above kept it: no write "
           "cache answered for them, so the check wrote only " +
           mib(flushedBytes) + " elsewhere before reading them again.";
}

std::string DescribeNoCache() {
    return "The last place written in the first look lost its data at once: no write cache "
           "answers for the card, so the check read every stamp back at once, without writing "
           "elsewhere.";
}

std::string DescribeQuickEnd(std::uint64_t firstLostBytes) {
    return "Places from offset " + std::to_string(firstLostBytes) +
           " on lost their data as soon as they were written, the last one written too, or "
           "could not be transferred, and none above kept it: no write cache answered for them, "
           "so the check narrowed down the end without writing elsewhere.";
}

// Builds the text in steps: the amount written first, then one of three endings. cacheSeen is
// tested before witnesses, so witnesses has no effect on the text when no cache was seen.
std::string DescribeFlushes(const FlushPlan& plan) {
    std::string text = "Wrote " + mib(plan.flushedBytes) +
                       (plan.keptData ? " elsewhere (each place read and written back unchanged)"
                                      : " of stamps elsewhere") +
                       " between stamping and the last reading, so that no write cache answers "
                       "for the stamps; ";
    if (!plan.cacheSeen) {
        return text + "no write cache was seen.";
    }
    if (!plan.witnesses) {
        return text + "a write cache was seen, so each narrowing step writes " +
               mib(plan.probeFlushBytes) + " after its probes.";
    }
    // Here probeFlushBytes is the upper limit for a step that may stop earlier, whereas in the
    // ending without witnesses it is the amount each step writes.
    return text + "a write cache was seen, so each narrowing step writes after its probes until " +
           "places known to lose their data read wrong again (the cache has let go of them and " +
           "of the probes before them), then as much again, at most " + mib(plan.probeFlushBytes) +
           ".";
}

std::string DescribeWitnessFlush(std::uint64_t goneAfterBytes, std::uint64_t flushedBytes) {
    return "The write cache let go of the narrowing step's stamps after " + mib(goneAfterBytes) +
           " had been written after them; the step wrote " + mib(flushedBytes) + ".";
}

// seenAt is the lower address of the pair; findPeriod passes it after reading identical sectors
// there and one period above. A period of 4096 seen at 512 names offsets 512 and 4608.
std::string DescribePeriod(std::uint64_t periodBytes, std::uint64_t seenAt) {
    return "Addresses repeat every " + FormatBytes(periodBytes) + " (offset " +
           std::to_string(seenAt) + " and offset " + std::to_string(seenAt + periodBytes) +
           " share storage).";
}

std::optional<std::string> CapacityFormatCommand(const std::string& devicePath,
                                                 std::uint64_t realBytes) {
    // One partition from 1 MiB to the last whole MiB the card holds.
    const std::uint64_t partitionMiB = realBytes / kMiB;
    // The first MiB stays outside the partition, so at least two whole MiB are needed to leave one
    // for it; below that there is no command to offer.
    if (partitionMiB < 2) {
        return std::nullopt;
    }
    // The comparison is strict, so a card of exactly 32 GiB still gets FAT32. The partition type
    // and the mkfs tool both follow from this one flag and must stay in step.
    const bool exfat = realBytes > (32ull << 30);
    const std::string type = exfat ? "7" : "c";
    const std::string disk = shellWord(devicePath);
    // The doubled backslashes leave a literal \n in the command for the shell's printf to expand.
    // The script stands unescaped in single quotes as printf's format, so it must contain no
    // single quote or percent sign. For 8 GiB, partitionMiB is 8192 and the size 8191MiB, which
    // from a start at 1 MiB ends exactly at 8192 MiB.
    const std::string script = "label: dos\\nstart=1MiB, size=" + std::to_string(partitionMiB - 1) +
                               "MiB, type=" + type + "\\n";
    const std::string mkfs = exfat ? "mkfs.exfat" : "mkfs.vfat";
    // Once udev has re-read the table (which takes the partition away for a moment), partx
    // tells the kernel of the partition where it did not read the table itself.
    return "printf '" + script + "' | sudo sfdisk --wipe always " + disk +
           " && sudo udevadm settle && sudo partx -u " + disk + " && sudo " + mkfs + " " +
           shellWord(storage::FirstPartitionNode(devicePath));
}

} // namespace quilvorn::engines
