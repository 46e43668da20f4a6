#pragma once

// The Speed page's own texts: captions, boxes and log lines.

#include "engines/speed/speed_end.h"
#include "engines/speed/speed_start.h"

namespace quilvorn::gui::speed_text {

inline constexpr const char* kStart = "Start";
inline constexpr const char* kStop = "Stop";
inline constexpr const char* kStopping = "Stopping";
inline constexpr const char* kExport = "Export...";
inline constexpr const char* kForceDirect = "Force Direct Access";
inline constexpr const char* kTitleLabel = "Title:";

inline constexpr const char* kNoReader = "No USB card reader connected, test cannot be performed.";
inline constexpr const char* kNoCard = engines::kSpeedNoCard;
inline constexpr const char* kUnformatted =
    "Disk may be unformatted, would you like to format now?";
inline constexpr const char* kUnformattedCaption = "Probelm";
// In the log beside kUnformatted: why a file-mode test asks for a format.
inline constexpr const char* kFileTestNeedsFileSystem =
    "The file test writes its test file on a mounted file system, and the card has none. To "
    "test the card without one, tick \"Force Direct Access\".";
inline constexpr const char* kDirectWarning =
    "Warning: Direct disk access MAY damage the data stored on card, do you wish to continue?";
inline constexpr const char* kDirectCaption = "Confirm";

// "%s:%d" of this and the status of a progress message above 1.
inline constexpr const char* kProgressError = "Speed test error occurred, please retry later.";

// The test's course in the log. %1: the card; %2: the test file.
inline constexpr const char* kStartedDirect = "Speed test of %1 started with direct access.";
inline constexpr const char* kStartedFile = "Speed test of %1 started with the test file %2.";
inline constexpr const char* kStopAsked =
    "Stop: the speed test ends after the transfer under way; the card is left as it was.";
inline constexpr const char* kFinished = engines::kSpeedFinished;
inline constexpr const char* kStoppedPartial = engines::kSpeedStoppedPartial;

// The question before a test that needs the medium's file systems unmounted. %1: the test
// file's folder; then the file systems, one a line.
inline constexpr const char* kUnmountFileMode =
    "The data packet test writes its test file in %1. The full range test then reads every MB "
    "of the medium and writes it back, which needs the medium's file systems unmounted. These "
    "will be unmounted after the data packet test:";
inline constexpr const char* kUnmountDirect =
    "Direct access reads the medium and writes it back, which needs its file systems unmounted. "
    "These will be unmounted first:";
inline constexpr const char* kMountedAgainAfter =
    "They will be mounted again where they are when the test ends. Start the test?";
// After "Unable to unmount <mount point>: <reason>." in the log.
inline constexpr const char* kNotStarted = engines::kSpeedNotStarted;
inline constexpr const char* kRangeNotRun = engines::kSpeedRangeNotRun;
// Stop before the test began.
inline constexpr const char* kStartAbandoned =
    "Stop: the speed test was not started; nothing was written to the card.";

// %1: the first packet size skipped, %2: the medium's size in bytes.
inline constexpr const char* kPacketsSkipped =
    "Packet sizes from %1 on were skipped: one pass of them is larger than the medium (%2 "
    "bytes).";
// After a report whose pictures could not all be written. %1: the report's path.
inline constexpr const char* kReportWithoutPictures =
    "The report %1 was saved without the pictures above.";

// A report path that cannot name the pictures. %1: the path.
inline constexpr const char* kReportNameRefused =
    "The report was not saved: %1 has no \".htm\" in its name, from which the names of its "
    "pictures are made.";
// %1: the picture's path.
inline constexpr const char* kPictureNotWritten = "Cannot write the chart picture %1.";

} // namespace quilvorn::gui::speed_text
