#pragma once

// The capacity check's words: phases, verdicts, evidence and notes, shared by the command line
// and the window, and the command that formats a fake card to what it really holds.

#include "engines/fake/fake_check.h"
#include "engines/fake/undo_journal.h"

#include <optional>
#include <string>

namespace quilvorn::engines {

const char* FakePhaseText(FakePhase phase);
const char* FakeVerdictName(FakeVerdict verdict); // "genuine", "fake", "damaged"
const char* FakeKindText(FakeKindSeen kind);      // "wrap-around", ...; "" for None

// "30 MB (31457280 bytes)": MB of 1,048,576 bytes, truncated, as everywhere in the program.
std::string FormatBytes(std::uint64_t bytes);

// One line with the verdict and the capacity.
std::string DescribeVerdict(const FakeCheckReport& report);
// "Offset 1073741824 held the data written to offset 0." and the like.
std::string DescribeEvidence(const FakeEvidence& evidence);

std::string DescribeCheckFailure(const storage::IoError& error);
std::string DescribeEveryWriteRefused();
std::string DescribeCardGone();
std::string DescribeCacheEchoes(std::uint64_t lowestBytes);
// Places above where data was lost read right until the card had written flushedBytes.
std::string DescribeEchoesAboveLoss(std::uint64_t firstBytes, std::uint64_t flushedBytes);
std::string DescribeUnrestored(const ReplayOutcome& outcome, const std::filesystem::path& journal);
// Every place went back, but the journal could not be marked done or removed.
std::string DescribeJournalKept(const std::filesystem::path& journal);
// The host could not write the journal (its folder full, say): named, and not blamed on the card.
std::string DescribeJournalFailure(const storage::IoError& error,
                                   const std::filesystem::path& journal);
// The end of a check that was stopped: by its user, or because the card stopped answering.
std::string DescribeCheckStopped(bool cardSilent, std::uint64_t restoredPlaces);
std::string DescribeCacheTurn(std::size_t places, std::uint64_t flushedBytes);
std::string DescribeFlushLimit(std::uint64_t flushedBytes);
// What the check wrote to push its stamps out of a write cache, and what each narrowing step
// will write: keptData, whether the places written were read first and written back as they
// were; witnesses, whether places known to lose their data show when a cache lets go.
struct FlushPlan {
    std::uint64_t flushedBytes = 0;
    bool keptData = true;
    bool cacheSeen = false;
    std::uint64_t probeFlushBytes = 0;
    bool witnesses = false;
};
std::string DescribeFlushes(const FlushPlan& plan);
// Samples from firstLostBytes on lost their data at once, none above kept it.
std::string DescribeEarlyLoss(std::uint64_t firstLostBytes, std::uint64_t flushedBytes);
// Stamps from firstLostBytes on lost their data as soon as they were written, the last one
// written among them too, or could not be transferred at all.
std::string DescribeQuickEnd(std::uint64_t firstLostBytes);
// The first look showed that no write cache answers: stamps are read back without flushes.
std::string DescribeNoCache();
std::string DescribeWitnessFlush(std::uint64_t goneAfterBytes, std::uint64_t flushedBytes);
std::string DescribePeriod(std::uint64_t periodBytes, std::uint64_t seenAt);

// The command that gives the card one partition of its real size and a file system on it
// (FAT up to 32 GiB, exFAT above), as one line for a shell; nothing when the real size leaves
// no room for a partition.
std::optional<std::string> CapacityFormatCommand(const std::string& devicePath,
                                                 std::uint64_t realBytes);

} // namespace quilvorn::engines
