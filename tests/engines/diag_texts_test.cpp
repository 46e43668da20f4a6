/*
 * Pins the wording that the diagnostic engine's formatters produce, and the counting of bad units.
 * Fixed inputs go straight into the formatters or the tally and the results are compared with
 * literals, so no device is needed. Texts are compared whole: a changed space, full stop or line
 * break fails a test just as a wrong number does.
 */
#include "engines/diag/bad_unit_tally.h"
#include "engines/diag/diag_texts.h"

#include <clocale>
#include <cstdint>
#include <gtest/gtest.h>
#include <string>
#include <utility>
#include <vector>

namespace quilvorn::testing {
namespace {

using namespace engines;

TEST(DiagTexts, ExactTexts) {
    // The largest 64-bit value would come out as -1 if the sector were ever formatted as signed.
    // The newline belongs to this text, while the lines from FormatErrorLine below end without
    // one.
    EXPECT_EQ(FormatErrorText(18446744073709551615ull, "Input/output error"),
              "Error sector: 18446744073709551615 (Input/output error)\n");
    // One MB here is 1048576 bytes: 31914983424 / 1048576 is exactly 30436.5.
    EXPECT_EQ(FormatAddressableSize(31914983424ull),
              "Addressable size is:31914983424 bytes,30436.5MB.");
    EXPECT_EQ(FormatAddressableSize(0), "Addressable size is:0 bytes,0.0MB.");
    // 104858 is the first whole byte count to reach a tenth of 1048576, so 1.1 is right whether
    // the formatter rounds or cuts off.
    EXPECT_EQ(FormatAddressableSize(1048576 + 104858), "Addressable size is:1153434 bytes,1.1MB.");
    EXPECT_EQ(FormatActionText(1, 5), "Action: Reading@5 sector");
    EXPECT_EQ(FormatActionText(2, 0), "Action: Writing@0 sector");
    // The whole 64-bit sector number, not its low 32 bits.
    EXPECT_EQ(FormatActionText(2, 4294967296ull + 7), "Action: Writing@4294967303 sector");
    // Action 0 drops the sector, so the 99 must not show up in the text.
    EXPECT_EQ(FormatActionText(0, 99), "Action: Idling");
    EXPECT_EQ(FormatCurrentProgress(7), "Current Progress: 7%");
    EXPECT_EQ(FormatTotalProgress(100), "Total Progress: 100%");
    EXPECT_EQ(FormatBadUnits(1, false), "1 bad sector");
    // Eleven guards against choosing the singular by the last digit; only a count of exactly 1
    // takes it, and 0 is plural.
    EXPECT_EQ(FormatBadUnits(11, false), "11 bad sectors");
    EXPECT_EQ(FormatBadUnits(1, true), "1 bad block");
    EXPECT_EQ(FormatBadUnits(0, true), "0 bad blocks");
    // With a count of zero the clause about what was found is left out altogether, rather than
    // reading "with 0 bad sectors found".
    EXPECT_EQ(FormatCardSilentEnd(0, false), "Test ended because the card stopped answering. "
                                             "What follows the last answer was not tested.");
    EXPECT_EQ(FormatCardSilentEnd(2, true),
              "Test ended because the card stopped answering, with 2 bad blocks found. What "
              "follows the last answer was not tested.");
}

// The one error line of every front end names the step that failed, then the reason.
TEST(DiagTexts, ErrorLineNamesTheStep) {
    struct Case {
        std::uint32_t kind;
        // An errno value. Only the row with an empty message depends on it: 5 becomes
        // "Input/output error", which is the C library's wording on Linux in an English or C
        // locale.
        std::uint32_t lastError;
        std::string message;
        std::string line;
    };
    const std::vector<Case> cases = {
        {ERR_WRITE, 5, "Input/output error",
         "Error sector: 12000 (write failed: Input/output error)"},
        {ERR_READ, 5, "Input/output error",
         "Error sector: 12000 (read failed: Input/output error)"},
        {ERR_SEEK, 75, "Value too large for defined data type",
         "Error sector: 12000 (seek failed: Value too large for defined data type)"},
        // A verify error's reason names its step already.
        {ERR_VERIFY, 0, "verify failed: expected 0xFF, read 0x00 at byte 9 of the unit",
         "Error sector: 12000 (verify failed: expected 0xFF, read 0x00 at byte 9 of the unit)"},
        // A reason the engine left empty is errno's text.
        {ERR_READ, 5, "", "Error sector: 12000 (read failed: Input/output error)"},
    };
    for (const Case& c : cases) {
        // Built anew for each row, so no field carries over from the row before.
        DiagErrorInfo error;
        error.sector = 12000;
        error.kind = c.kind;
        error.lastError = c.lastError;
        error.message = c.message;
        EXPECT_EQ(FormatErrorLine(error), c.line);
    }
}

// Sector 3000 comes back with another kind and sector 700 with the same one, neither directly
// after its first report. Five events therefore leave three distinct units: 3000, 700 and 701. The
// neighbours 700 and 701 stay separate.
TEST(BadUnitTally, CountsEachUnitOnceWhateverPassFoundIt) {
    BadUnitTally tally;
    for (const auto& [sector, kind] :
         std::vector<std::pair<std::uint64_t, std::uint32_t>>{{3000, ERR_WRITE},
                                                              {700, ERR_READ},
                                                              {701, ERR_READ},
                                                              {3000, ERR_VERIFY},
                                                              {700, ERR_READ}}) {
        tally.add(DiagErrorInfo{sector, kind, 0, {}});
    }
    EXPECT_EQ(tally.events(), 5u);
    EXPECT_EQ(tally.distinct(), 3u);
}

} // namespace
} // namespace quilvorn::testing
