#pragma once

// Texts of the diagnosis shared by the Diagnose page and quilvorn-cli, exactly as the user
// sees them.

#include <cstdint>
#include <string>

namespace quilvorn::storage {
struct IoError;
}

namespace quilvorn::engines {

struct DiagErrorInfo;

// "Error sector: <sector> (<message>)\n": the error line, ending with a line break.
std::string FormatErrorText(std::uint64_t sector, const std::string& message);

// The reason of an error line, naming the step that failed as the JSON events' "kind" does:
// "write failed: <message>", "read failed: …", "seek failed: …"; a verify error's message
// ("verify failed: expected …") names its step already.
std::string FormatErrorReason(std::uint32_t kind, const std::string& message);

// The log line of one bad unit, the same in every front end: FormatErrorText with the reason
// FormatErrorReason gives, without the line break. A reason the engine left empty is errno's
// text.
std::string FormatErrorLine(const DiagErrorInfo& error);

// Why a device could not be opened: the system's reason in words ("<reason>."), or else
// "<device>: <errno text>.".
std::string FormatOpenErrorLine(const std::string& device, const storage::IoError& error);

// "Addressable size is:<bytes> bytes,<MiB with one decimal>MB."
std::string FormatAddressableSize(std::uint64_t sizeBytes);

// The probe found reads failing below the advertised size: "The card cannot be read beyond
// <readable> bytes (sector <n> on fails) of the <advertised> bytes it advertises: a fault of the
// card. The test covers those <m> sectors too."
std::string FormatUnreadableTail(std::uint64_t readableBytes, std::uint64_t advertisedBytes,
                                 std::uint32_t sectorSize);

// "Action: Reading@<sector> sector", "Action: Writing@<sector> sector" or "Action: Idling",
// from g_nAction and g_nCurSector (the whole 64-bit sector number).
std::string FormatActionText(int action, std::uint64_t sector);

// "1 bad sector", "<n> bad sectors", or in quick mode (blocks) "1 bad block", "<n> bad blocks".
std::string FormatBadUnits(std::uint64_t count, bool blocks);

// The last line of a run that the watch on a card that stops answering ended: "Test ended
// because the card stopped answering[, with <bad units> found]. What follows the last answer
// was not tested."
std::string FormatCardSilentEnd(std::uint64_t badUnits, bool blocks);

// "Current Progress: <n>%" and "Total Progress: <n>%".
std::string FormatCurrentProgress(int percent);
std::string FormatTotalProgress(int percent);

// Log lines and box texts of a diagnosis.
namespace diag_text {
inline constexpr const char* kPatternsLoaded = "Test patterns loaded OK.";
inline constexpr const char* kPatternsLoadFailed = "Test patterns loaded failed.";
inline constexpr const char* kNoSelectedDriveBox = "No selected drive!";
inline constexpr const char* kNoDrivesSelected = "No drives selected.";
inline constexpr const char* kEraseQuestion =
    "Test will erase ALL your data on the card/disk, continue any way?";
inline constexpr const char* kTestingAborted = "Testing aborted by user.";
inline constexpr const char* kNoTotalSectorsQuestion =
    "Unable to get total sectors, disk may be unformatted, would you like to format now?";
inline constexpr const char* kNoTotalSectorsBox = "Unable to get total sectors!";
inline constexpr const char* kNoTotalSectors = "Unable to get total sectors.";
inline constexpr const char* kNoCardBox =
    "No flash card was inserted into card reader, please insert one and try again";
inline constexpr const char* kEmptyDrive = "Empty drive detected.";
inline constexpr const char* kProbing = "Trying to determine addressable size of media.";
inline constexpr const char* kProbeTitle = "Accessing media";
inline constexpr const char* kProbeText = "Determine media size...";
inline constexpr const char* kProbeFailed = "Unable to determine addressable size.";
inline constexpr const char* kNoDeviceHandleBox = "Unable to create device handle!";
inline constexpr const char* kNoDeviceHandle = "Unable to create device handle.";
inline constexpr const char* kTestStarted = "Test started.";
inline constexpr const char* kTestFinished = "Test finished.";
inline constexpr const char* kTestAborted = "Test aborted by user.";
inline constexpr const char* kFinishedNoErrorsBox =
    "Test completed with no errors found, if you encounter any further problems, please "
    "contact your flash card manufacturer, and/or your camera service center.";
inline constexpr const char* kAbortedNoErrorsBox =
    "Test aborted by user with no errors found, if you encounter any further problems, please "
    "contact your flash card manufacturer, and/or your camera service center.";
inline constexpr const char* kStopQuestion = "Are you sure to stop current operation?";
// The end of a run whose medium went away (DiagEnd::MediumRemoved).
inline constexpr const char* kMediumRemoved = "The card was removed.";
// A medium that another program holds (DiagStartStatus::Busy).
inline constexpr const char* kMediumBusy =
    "The card is in use by another program (perhaps another test): nothing was started.";
// A run that writes on a write-protected medium (DiagStartStatus::WriteProtected).
inline constexpr const char* kWriteProtected =
    "The card is write-protected: the test was not started, as it writes to the card. Unlock "
    "the card (its lock switch) to test it; a test that only reads can run as it is.";
// A medium with less than one cylinder (DiagStartStatus::TooSmall).
inline constexpr const char* kTooSmall =
    "The card is too small to test: it holds less than one cylinder.";
// The end of a run on a card that the probe could not read to its end, when the run itself
// reported nothing (FormatUnreadableTail said why).
inline constexpr const char* kUnreadableTailEnd =
    "The card is faulty: it cannot be read to the end of the size it advertises.";
// A full test whose options leave no pass (DiagStartStatus::NoPassToRun).
inline constexpr const char* kNoPassToRun =
    "Nothing to test: \"Read test only\" and \"Write test only\" together leave no pass to run.";
} // namespace diag_text

} // namespace quilvorn::engines
