// The HTML report of a sustained write: its exact text, whole and partial.

#include "engines/report/sustain_report.h"

#include <gtest/gtest.h>

namespace quilvorn::testing {
namespace {

// Each case feeds both the input flag and the expected page, so the whole and the partial report
// are held to the same surrounding text and may differ only in the notice.
struct SustainTextCase {
    const char* name;
    bool partial;
    const char* notice; // the paragraph between the unit line and the picture
};

class SustainReportText : public ::testing::TestWithParam<SustainTextCase> {};

TEST_P(SustainReportText, IsTheFragmentsInOrder) {
    engines::SustainReportInput input;
    // The angle brackets must reach the card line as entities, or a browser would take SD for a
    // tag.
    input.device = "/dev/sdb (Generic <SD>)";
    input.date = "2026-12-17 23:20";
    input.program = "Quilvorn 1.0";
    input.partial = GetParam().partial;
    input.lines = {"Written: 2 GiB", "Lowest rate: 3.00 MB/s"};

    // The page is compared as one string, so a changed space or a lost final newline fails; an
    // empty notice adds nothing between its neighbours.
    const std::string expected =
        std::string("<html><head><title>Quilvorn Sustained Writing Report</title>"
                    "<style type=\"text/css\"> H1 { TEXT-ALIGN: center } BODY { FONT-FAMILY: "
                    "Verdana,Arial; FONT-SIZE: 10pt } </style></head>"
                    "<body><h1 align=\"center\">Quilvorn Sustained Writing Report</h1>"
                    "<p align=\"center\">Card: /dev/sdb (Generic &lt;SD&gt;), 2026-12-17 23:20, "
                    "Quilvorn 1.0</p>"
                    "<p align=\"center\">Rates in MB/s: 1 MB = 1,000,000 bytes.</p>") +
        GetParam().notice +
        "<p align=\"center\"><img src=\"a&amp;bsustain.bmp\" alt=\"Write rate against GiB "
        "written\"></p>"
        "<ul><li>Written: 2 GiB</li><li>Lowest rate: 3.00 MB/s</li></ul></body></html>\n";

    // The second argument begins the picture's file name: a&b gains sustain.bmp, with its
    // ampersand escaped inside the src attribute.
    EXPECT_EQ(engines::SustainReportText(input, "a&b"), expected);
}

// The name becomes the test's suffix, so it must be unique and hold only letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(
    WholeAndPartial, SustainReportText,
    ::testing::Values(SustainTextCase{"Whole", false, ""},
                      SustainTextCase{"Partial", true,
                                      "<p align=\"center\"><strong>This test did not come to its "
                                      "end: the results are partial, of what was "
                                      "measured.</strong></p>"}),
    [](const auto& p) { return std::string(p.param.name); });

} // namespace
} // namespace quilvorn::testing
