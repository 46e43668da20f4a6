#pragma once

// The Inspect page's own texts: log lines, the Commit question and the progress windows.

namespace quilvorn::gui::inspect_text {

inline constexpr const char* kEmptyDrive = "Empty drive.";
inline constexpr const char* kOpenFailed = "Open drive failed.";
inline constexpr const char* kReadFailed = "Unexpected error when reading.";
inline constexpr const char* kWriteFailed = "Unexpected error when writing.";

inline constexpr const char* kCommitQuestion = "Sure to commit changes to media?";
inline constexpr const char* kCommitCaption = "Commit changes";

inline constexpr const char* kAccessTitle = "Accessing media";
inline constexpr const char* kReadingText = "Reading from media, please wait...";
inline constexpr const char* kWritingText = "Writing to media, please wait...";
inline constexpr const char* kCopyToFile = "Copy To File...";
inline constexpr const char* kDumpTitle = "Dumping";
inline constexpr const char* kDumpText = "Dumping selection to file, please wait...";

// Commit writes only where the view's bytes were read.
inline constexpr const char* kNotReadHere =
    "Nothing was written: the bytes in the view were not read from this drive at this position "
    "and length. Reload them first.";
// The check after a commit: %1 the medium offset, %2 the offset in the view.
inline constexpr const char* kCommitMismatch =
    "The medium does not hold the written bytes: the first difference is at Base:%1h (offset "
    "%2 in the view).";
inline constexpr const char* kCommitUnchecked =
    "The written bytes could not be read back to check them.";
// Before the drive changes under edits that were not committed.
inline constexpr const char* kDropEditsQuestion =
    "The bytes changed in the view have not been committed to the medium. Drop the changes "
    "and change the drive?";
inline constexpr const char* kDropEditsCaption = "Uncommitted changes";
// What follows a failed unmount before Commit.
inline constexpr const char* kNothingWritten = "Nothing was written.";
// Commit on a medium that another program holds (a test running on it).
inline constexpr const char* kMediumBusy =
    "The drive is in use by another program (perhaps a test): nothing was written.";
// %1 the file, %2 the reason.
inline constexpr const char* kDumpFailed = "Unable to write %1: %2.";

} // namespace quilvorn::gui::inspect_text
