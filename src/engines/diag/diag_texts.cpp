/*
 * Builds the log and status lines of a diagnosis from the values passed in, without keeping state
 * or printing. A bad unit's line is made in layers: FormatErrorLine chooses the message,
 * FormatErrorReason puts the failed step before it and FormatErrorText adds the sector. The
 * closing line for a silent card takes its count from FormatBadUnits.
 */
#include "diag_texts.h"

#include "diag_job.h"
#include "storage/io_error.h"

#include <charconv>

namespace quilvorn::engines {

std::string FormatErrorText(std::uint64_t sector, const std::string& message) {
    return "Error sector: " + std::to_string(sector) + " (" + message + ")\n";
}

std::string FormatErrorReason(std::uint32_t kind, const std::string& message) {
    switch (kind) {
    case ERR_SEEK:
        return "seek failed: " + message;
    case ERR_READ:
        return "read failed: " + message;
    case ERR_WRITE:
        return "write failed: " + message;
    default:
        return message;
    }
}

std::string FormatErrorLine(const DiagErrorInfo& error) {
    const std::string message = !error.message.empty()
                                    ? error.message
                                    : storage::IoError{static_cast<int>(error.lastError)}.message();
    std::string line = FormatErrorText(error.sector, FormatErrorReason(error.kind, message));
    // Relies on FormatErrorText ending in one line break; without it, this would cut off the
    // closing parenthesis.
    line.pop_back(); // the line break: one log row per error
    return line;
}

std::string FormatOpenErrorLine(const std::string& device, const storage::IoError& error) {
    if (!error.reason.empty()) {
        return error.reason + '.';
    }
    return device + ": " + error.message() + '.';
}

std::string FormatAddressableSize(std::uint64_t sizeBytes) {
    // to_chars rounds like printf's "%0.1f" and ignores the locale (always a decimal point).
    char mib[64];
    // Units of 1048576 bytes: 1000000000 bytes become 953.7. Even the largest 64-bit size needs
    // only 16 characters, well within the buffer.
    const double value = static_cast<double>(sizeBytes) / 1048576.0;
    const auto end = std::to_chars(mib, mib + sizeof mib, value, std::chars_format::fixed, 1);
    return "Addressable size is:" + std::to_string(sizeBytes) + " bytes," +
           std::string(mib, end.ptr) + "MB.";
}

std::string FormatUnreadableTail(std::uint64_t readableBytes, std::uint64_t advertisedBytes,
                                 std::uint32_t sectorSize) {
    // A sector size of 0 would divide by zero; with 1 the numbers below count bytes.
    const std::uint64_t sector = sectorSize != 0 ? sectorSize : 1;
    // Rounds down, so a partly readable sector counts as failing: 1049000 readable bytes at 512
    // give sector 2048.
    const std::uint64_t first = readableBytes / sector;
    // With 1050624 bytes advertised that leaves 2052 - 2048 = 4 sectors. The readable size must
    // not exceed the advertised one, or the unsigned subtraction can wrap.
    const std::uint64_t count = advertisedBytes / sector - first;
    return "The card cannot be read beyond " + std::to_string(readableBytes) + " bytes (sector " +
           std::to_string(first) + " on fails) of the " + std::to_string(advertisedBytes) +
           " bytes it advertises: a fault of the card. The test covers those " +
           std::to_string(count) + (count == 1 ? " sector" : " sectors") + " too.";
}

std::string FormatActionText(int action, std::uint64_t sector) {
    std::string text = "Action:";
    if (action == 1 || action == 2) {
        text += action == 1 ? " Reading" : " Writing";
        // Appended piece by piece: "@" + std::string trips a false -Wrestrict in g++ 12 at -O3.
        text += '@';
        text += std::to_string(sector);
        text += " sector";
    } else {
        text += " Idling";
    }
    return text;
}

std::string FormatBadUnits(std::uint64_t count, bool blocks) {
    std::string text = std::to_string(count) + (blocks ? " bad block" : " bad sector");
    // Zero takes the plural too: "0 bad sectors".
    if (count != 1) {
        text += 's';
    }
    return text;
}

std::string FormatCardSilentEnd(std::uint64_t badUnits, bool blocks) {
    // Nothing after the silence was measured: no clean result, and the rest is not counted bad.
    return "Test ended because the card stopped answering" +
           (badUnits != 0 ? ", with " + FormatBadUnits(badUnits, blocks) + " found" : "") +
           ". What follows the last answer was not tested.";
}

// The percentage is printed as given, here and in FormatTotalProgress, with no limit to 0 to 100.
std::string FormatCurrentProgress(int percent) {
    return "Current Progress: " + std::to_string(percent) + "%";
}

std::string FormatTotalProgress(int percent) {
    return "Total Progress: " + std::to_string(percent) + "%";
}

} // namespace quilvorn::engines
