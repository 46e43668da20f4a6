// The HTML speed report: its file names, its exact text and how it is written.

#include "engines/report/speed_report.h"
#include "support/test_media_sweep.h"

#include <clocale>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <unistd.h>

namespace quilvorn::testing {
namespace {

using engines::SpeedReportStatus;

// Reads in binary mode, so the bytes compare exactly. A file that cannot be opened gives an empty
// string rather than an exception, so a missing file shows up as a failed comparison.
std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Counts matches that may overlap, because the search resumes one character after the last hit:
// "aa" is found twice in "aaa". The texts counted here cannot overlap themselves, so for them the
// result is the plain number of appearances.
std::size_t occurrences(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++n;
    }
    return n;
}

// "Result.html" is appended with no separator, so an empty title leaves just that suffix.
TEST(SpeedReportNames, DefaultFileNameIsTheTitleFollowedByResult) {
    EXPECT_EQ(engines::DefaultReportFileName("Default Card"), "Default CardResult.html");
    EXPECT_EQ(engines::DefaultReportFileName(""), "Result.html");
}

// One path and what must be derived from it: base is the path up to the cut, folders included, and
// stem is the last component of base. name becomes part of the test's name, so it has to be unique
// and made of characters that GoogleTest accepts there.
struct FilesCase {
    const char* name;
    const char* path;
    const char* base;
    const char* stem;
};

// Cases print as their name, so test names carry no raw bytes.
void PrintTo(const FilesCase& c, std::ostream* os) {
    *os << c.name;
}

class SpeedReportFilesTest : public ::testing::TestWithParam<FilesCase> {};

// The search for ".htm" covers the last path component alone. "/tmp/a.htm.d/b.html" is cut to
// "/tmp/a.htm.d/b", not to "/tmp/a", and "/r/x.html.htm" is cut at the earlier of its two matches,
// giving "/r/x".
TEST_P(SpeedReportFilesTest, CutAtTheFirstHtmOfTheFileName) {
    const auto& c = GetParam();
    const auto files = engines::SpeedReportFilesFor(c.path);
    // Has to be fatal: the lines below dereference the optional.
    ASSERT_TRUE(files.has_value());
    EXPECT_EQ(files->base, c.base);
    EXPECT_EQ(files->stem, c.stem);
    // Both pictures take their names from base, not from stem, which keeps them in the report's
    // folder.
    EXPECT_EQ(files->packetPicture, std::string(c.base) + "datapacket.bmp");
    EXPECT_EQ(files->rangePicture, std::string(c.base) + "range.bmp");
}

// The two folder cases fail if the whole path is searched, and HtmlThenHtm fails if the last match
// is taken instead of the first.
INSTANTIATE_TEST_SUITE_P(
    Paths, SpeedReportFilesTest,
    ::testing::Values(FilesCase{"HtmlInAFolder", "/home/u/Reports/Default CardResult.html",
                                "/home/u/Reports/Default CardResult", "Default CardResult"},
                      FilesCase{"HtmInAFolderName", "/tmp/a.htm.d/b.html", "/tmp/a.htm.d/b", "b"},
                      FilesCase{"HtmlInAFolderAndName", "rep/d.html.d/r.html", "rep/d.html.d/r",
                                "r"},
                      FilesCase{"BareHtm", "report.htm", "report", "report"},
                      FilesCase{"HtmlThenHtm", "/r/x.html.htm", "/r/x", "x"}),
    [](const auto& p) { return std::string(p.param.name); });

// The match is case-sensitive, so ".HTML" counts as no match, just like ".txt" or an empty path.
// The result is then an empty optional, not a guessed name.
TEST(SpeedReportNames, PathWithoutLowerCaseHtmGetsNoReport) {
    EXPECT_FALSE(engines::SpeedReportFilesFor("/tmp/report.HTML").has_value());
    EXPECT_FALSE(engines::SpeedReportFilesFor("/tmp/report.txt").has_value());
    EXPECT_FALSE(engines::SpeedReportFilesFor("").has_value());
}

TEST(SpeedReportText, RatesHaveTwoDecimalsAndAPointWhateverTheLocale) {
    EXPECT_EQ(engines::FormatRate(0.0), "0.00 MB/s");
    EXPECT_EQ(engines::FormatRate(12.345678), "12.35 MB/s");
    EXPECT_EQ(engines::FormatRate(1234.5), "1234.50 MB/s");
    // A null second argument asks for the current locale without changing it.
    const char* previous = std::setlocale(LC_NUMERIC, nullptr);
    // Copied at once, because a later setlocale call may overwrite the storage the returned
    // pointer refers to.
    const std::string saved = previous != nullptr ? previous : "C";
    // On a null return the locale is unchanged, so skipping here needs no restore. The three
    // checks above have already run by then.
    if (std::setlocale(LC_NUMERIC, "de_DE.UTF-8") == nullptr) {
        GTEST_SKIP() << "no de_DE.UTF-8 locale to check the decimal separator against";
    }
    // German numeric format writes a decimal comma, so formatting that follows the C locale would
    // give "3,50 MB/s" here.
    EXPECT_EQ(engines::FormatRate(3.5), "3.50 MB/s");
    // The locale belongs to the whole process, so without this line later tests would run under
    // the German one. The check above is an EXPECT, so a failure there still reaches the restore.
    std::setlocale(LC_NUMERIC, saved.c_str());
}

// The whole report for known figures, fragment by fragment.
TEST(SpeedReportText, IsTheFragmentsInOrderOnOneLine) {
    engines::SpeedReportInput input;
    // Gives each slot its own value, so a swapped row or column changes the text. Even indexes are
    // read rates and odd ones write rates, by rising packet size: slot 0 is the 8k read (0.25),
    // slot 1 the 8k write (1.25) and slot 19 the 4M write (19.25).
    for (std::size_t i = 0; i < input.packetResults.size(); ++i) {
        input.packetResults[i] = static_cast<double>(i) + 0.25;
    }
    // The order is minimum, maximum, average, each as read then write, while the table prints the
    // maximum row first. 30.126 and 10.004 check the rounding, to 30.13 and 10.00.
    input.statistics = {1.5, 2.5, 30.126, 40.0, 20.0, 10.004};
    input.device = "/dev/sdb";
    input.date = "2026-12-17 23:20";
    input.program = "Quilvorn 1.0";

    // The adjacent literals join into one string without line breaks, and the comparison is exact,
    // so any change to the report's mark-up has to be made here too. The title is not set above,
    // so "Default Card" in the headings is the input's default. The picture names come from the
    // stem passed as second argument.
    const std::string expected =
        "<html><head><title>Quilvorn Speed Test Report-Default Card</title>"
        "<style type=\"text/css\"> H1 { TEXT-ALIGN: center } H2 { FONT-SIZE: 14pt } H3 { "
        "FONT-SIZE: 11pt } H4 { FONT-FAMILY: Verdana,Arial; FONT-SIZE: 10pt } BODY { FONT-FAMILY: "
        "Verdana,Arial; FONT-SIZE: 10pt } TD { FONT-FAMILY: Verdana,Arial; FONT-SIZE: 10pt } "
        "</style></head>"
        "<body><h1 align=\"center\">Quilvorn Speed Test Report-Default Card</h1>"
        "<p align=\"center\">Card: /dev/sdb, 2026-12-17 23:20, Quilvorn 1.0</p>"
        "<p align=\"center\">Rates in MB/s: 1 MB = 1,000,000 bytes.</p>"
        "<h2 align=\"center\">Data Packet Transfer Speed Test</h2><br>"
        "<p align=\"center\"><img src=\"Default CardResultdatapacket.bmp\" alt=\"Data Packet "
        "Transfer Rate Graph\"></p></br>"
        "<h3 align=\"center\">Details</h3><table align=\"center\" width=\"600\" "
        "cellspacing=\"0\" cellpadding=\"3\" border=\"1\">"
        "<tr align=\"center\"><td bgcolor=#C0C0C0 align=\"left\"><strong>Data Packet "
        "Size</strong></td><td>Read Speed</td><td>Write Speed</td></tr>"
        "<tr align=\"center\"><td bgcolor=#C0C0C0 align=\"left\"><strong>8k "
        "Bytes</strong></td><td>0.25 MB/s</td><td>1.25 MB/s</td></tr>"
        "<tr align=\"center\"><td bgcolor=#C0C0C0 align=\"left\"><strong>16k "
        "Bytes</strong></td><td>2.25 MB/s</td><td>3.25 MB/s</td></tr>"
        "<tr align=\"center\"><td bgcolor=#C0C0C0 align=\"left\"><strong>32k "
        "Bytes</strong></td><td>4.25 MB/s</td><td>5.25 MB/s</td></tr>"
        "<tr align=\"center\"><td bgcolor=#C0C0C0 align=\"left\"><strong>64k "
        "Bytes</strong></td><td>6.25 MB/s</td><td>7.25 MB/s</td></tr>"
        "<tr align=\"center\"><td bgcolor=#C0C0C0 align=\"left\"><strong>128k "
        "Bytes</strong></td><td>8.25 MB/s</td><td>9.25 MB/s</td></tr>"
        "<tr align=\"center\"><td bgcolor=#C0C0C0 align=\"left\"><strong>256k "
        "Bytes</strong></td><td>10.25 MB/s</td><td>11.25 MB/s</td></tr>"
        "<tr align=\"center\"><td bgcolor=#C0C0C0 align=\"left\"><strong>512k "
        "Bytes</strong></td><td>12.25 MB/s</td><td>13.25 MB/s</td></tr>"
        "<tr align=\"center\"><td bgcolor=#C0C0C0 align=\"left\"><strong>1M "
        "Bytes</strong></td><td>14.25 MB/s</td><td>15.25 MB/s</td></tr>"
        "<tr align=\"center\"><td bgcolor=#C0C0C0 align=\"left\"><strong>2M "
        "Bytes</strong></td><td>16.25 MB/s</td><td>17.25 MB/s</td></tr>"
        "<tr align=\"center\"><td bgcolor=#C0C0C0 align=\"left\"><strong>4M "
        "Bytes</strong></td><td>18.25 MB/s</td><td>19.25 MB/s</td></tr>"
        "</table>"
        "<h2 align=\"center\">Full Range Transfer Speed Test</h2><br>"
        "<p align=\"center\"><img src=\"Default CardResultrange.bmp\" alt=\"Full Range "
        "Transfer Rate Graph\"></p>"
        "<h3 align=\"center\">Summary</h3><table align=\"center\" width=\"600\" "
        "cellspacing=\"0\" cellpadding=\"3\" border=\"1\">"
        "<tr align=\"center\"><td bgcolor=#C0C0C0 "
        "align=\"left\"><strong>Item</strong></td><td>Read Speed</td><td>Write Speed</td></tr>"
        "<tr align=\"center\"><td bgcolor=#C0C0C0 align=\"left\"><strong>Max. "
        "Speed</strong></td><td>30.13 MB/s</td><td>40.00 MB/s</td></tr>"
        "<tr align=\"center\"><td bgcolor=#C0C0C0 align=\"left\"><strong>Min. "
        "Speed</strong></td><td>1.50 MB/s</td><td>2.50 MB/s</td></tr>"
        "<tr align=\"center\"><td bgcolor=#C0C0C0 align=\"left\"><strong>Avg. "
        "Speed</strong></td><td>20.00 MB/s</td><td>10.00 MB/s</td></tr>"
        "</table></body></html>";

    EXPECT_EQ(engines::SpeedReportText(input, "Default CardResult"), expected);
}

TEST(SpeedReportText, BeforeAnyTestEveryValueIsZero) {
    const std::string text = engines::SpeedReportText({}, "x");
    // 26 cells: ten packet sizes with a read and a write rate make 20, and the maximum, minimum
    // and average rows add 6.
    EXPECT_EQ(occurrences(text, "<td>0.00 MB/s</td>"), 26u);
    // Counts rate cells whatever their value. Together with the count above it shows that no cell
    // holds anything but zero. The units line has "MB/s:" and so is not counted.
    EXPECT_EQ(occurrences(text, " MB/s<"), 26u);
}

// Results of a test that did not come to its end say so under the heading; whole ones do not.
TEST(SpeedReportText, PartialResultsSaySoUnderTheHeading) {
    // A default input is not partial, so the note must be missing from its text.
    engines::SpeedReportInput input;
    EXPECT_EQ(engines::SpeedReportText(input, "r").find(engines::kPartialReportNote),
              std::string::npos);
    input.partial = true;
    const std::string text = engines::SpeedReportText(input, "r");
    const auto note = text.find(engines::kPartialReportNote);
    // Fatal, because npos is the largest position and would let the first order check below pass
    // without a note.
    ASSERT_NE(note, std::string::npos);
    EXPECT_LT(text.find("</h1>"), note);
    EXPECT_LT(note, text.find("Data Packet Transfer Speed Test</h2>"));
}

// Only the parts of the origin line that are known, escaped; none at all: no line.
TEST(SpeedReportText, OriginLineHasTheKnownParts) {
    // Device, date and program all start empty here, which drops the line entirely.
    engines::SpeedReportInput input;
    EXPECT_EQ(engines::SpeedReportText(input, "r").find("Card: "), std::string::npos);
    input.device = "/dev/<sdb>";
    input.program = "Quilvorn 1.0";
    // The date is still empty, so its separator must go as well: one comma stands between device
    // and program.
    EXPECT_NE(engines::SpeedReportText(input, "r")
                  .find("<p align=\"center\">Card: /dev/&lt;sdb&gt;, Quilvorn 1.0</p>"),
              std::string::npos);
}

TEST(SpeedReportText, EmptyTitleLeavesTheHeadingsBare) {
    engines::SpeedReportInput input;
    // Has to be set explicitly, since a default input carries the title "Default Card". The hyphen
    // before the title stays even when nothing follows it.
    input.title = "";
    const std::string text = engines::SpeedReportText(input, "Result");
    EXPECT_NE(text.find("<title>Quilvorn Speed Test Report-</title>"), std::string::npos);
    EXPECT_NE(text.find("<h1 align=\"center\">Quilvorn Speed Test Report-</h1>"),
              std::string::npos);
    EXPECT_NE(text.find("<img src=\"Resultdatapacket.bmp\""), std::string::npos);
}

// Mark-up typed as a title is shown as text, not obeyed by the browser.
TEST(SpeedReportText, TitleWithMarkUpIsEscapedInTitleAndHeading) {
    engines::SpeedReportInput input;
    input.title = "<script>alert(\"x\")</script> & 'Co'";
    const std::string text = engines::SpeedReportText(input, "r");
    // All five special characters are replaced once; the ampersands of the new entities must not
    // be escaped again, which would give "&amp;lt;".
    const std::string escaped =
        "&lt;script&gt;alert(&quot;x&quot;)&lt;/script&gt; &amp; &#39;Co&#39;";
    // Searches the whole document, so a raw copy of the title in any other place would fail as
    // well.
    EXPECT_EQ(text.find("<script"), std::string::npos);
    EXPECT_NE(text.find("<title>Quilvorn Speed Test Report-" + escaped + "</title>"),
              std::string::npos);
    EXPECT_NE(text.find("Quilvorn Speed Test Report-" + escaped + "</h1>"), std::string::npos);
}

// The stem goes into a quoted src attribute, where a raw quote would end the value early. The
// second check covers the whole text, the range picture's link included.
TEST(SpeedReportText, FileNameWithAQuoteCannotLeaveTheSourceAttribute) {
    const std::string text = engines::SpeedReportText({}, "a\"b");
    EXPECT_NE(text.find("<img src=\"a&quot;bdatapacket.bmp\""), std::string::npos);
    EXPECT_EQ(text.find("a\"b"), std::string::npos);
}

// Gives each test a new folder of its own, so that checks on the folder's whole contents hold, and
// separate call lists for the two picture writers.
class SpeedReportWriteTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string dir =
            (std::filesystem::temp_directory_path() / (testMediaStem("report") + "XXXXXX"))
                .string();
        // mkdtemp replaces the six X's in place, so it needs a writable buffer, and dir holds the
        // real name only after the call. m_dir is set after success, which keeps the unexpanded
        // template out of TearDown.
        ASSERT_NE(::mkdtemp(dir.data()), nullptr);
        m_dir = dir;
    }
    void TearDown() override { std::filesystem::remove_all(m_dir); }

    // A picture writer that records which file it was given to write, and writes a marker.
    engines::ChartPictureWriter picture(std::vector<std::string>& calls, bool succeed = true) {
        // calls is captured by reference, so the list must outlive the writer; the fixture's
        // members do.
        return [&calls, succeed](int fd) {
            // The writer receives a descriptor and no name, so the name is looked up through
            // Linux's /proc at the time of the call. Recording comes before the write, so a writer
            // told to fail is listed too.
            calls.push_back(
                std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd)).string());
            // With succeed false nothing is written, as && stops before the write. A short write
            // also counts as failure.
            return succeed && ::write(fd, "BM", 2) == 2;
        };
    }

    std::filesystem::path m_dir;
    std::vector<std::string> m_packetCalls;
    std::vector<std::string> m_rangeCalls;
};

TEST_F(SpeedReportWriteTest, WritesBothPicturesAndTheReport) {
    const auto path = (m_dir / "Default CardResult.html").string();
    engines::SpeedReportInput input;
    // A non-zero rate makes this report differ from a default one, so the final comparison also
    // shows that the input was used.
    input.packetResults[0] = 7.0;

    const auto outcome =
        engines::WriteSpeedReport(path, input, picture(m_packetCalls), picture(m_rangeCalls));

    EXPECT_EQ(outcome.status, SpeedReportStatus::Saved);
    EXPECT_TRUE(outcome.packetPictureWritten);
    EXPECT_TRUE(outcome.rangePictureWritten);
    // Each picture is written once, into a new file beside its place, and then put there.
    ASSERT_EQ(m_packetCalls.size(), 1u);
    ASSERT_EQ(m_rangeCalls.size(), 1u);
    // The new file has to be in the target's folder, since a rename cannot cross file systems.
    EXPECT_EQ(std::filesystem::path(m_packetCalls[0]).parent_path(), m_dir);
    EXPECT_NE(m_packetCalls[0], (m_dir / "Default CardResultdatapacket.bmp").string());
    EXPECT_EQ(readFile(m_dir / "Default CardResultdatapacket.bmp"), "BM");
    EXPECT_EQ(readFile(m_dir / "Default CardResultrange.bmp"), "BM");
    EXPECT_EQ(readFile(path), engines::SpeedReportText(input, "Default CardResult"));
}

// A folder whose name holds ".htm" does not cut the path: the pictures lie beside the report,
// where its links look for them.
TEST_F(SpeedReportWriteTest, PathWithHtmInAFolderNamePutsPicturesBesideTheReport) {
    std::filesystem::create_directory(m_dir / "a.htm.d");
    const auto path = (m_dir / "a.htm.d" / "b.html").string();

    const auto outcome =
        engines::WriteSpeedReport(path, {}, picture(m_packetCalls), picture(m_rangeCalls));

    EXPECT_EQ(outcome.status, SpeedReportStatus::Saved);
    EXPECT_TRUE(std::filesystem::exists(m_dir / "a.htm.d" / "bdatapacket.bmp"));
    EXPECT_TRUE(std::filesystem::exists(m_dir / "a.htm.d" / "brange.bmp"));
    // This is where the picture would land if the path were cut at its first ".htm".
    EXPECT_FALSE(std::filesystem::exists(m_dir / "adatapacket.bmp"));
    const std::string text = readFile(path);
    // The links hold bare file names, which a browser resolves against the report's own folder.
    EXPECT_NE(text.find("<img src=\"bdatapacket.bmp\""), std::string::npos);
    EXPECT_NE(text.find("<img src=\"brange.bmp\""), std::string::npos);
}

// A link in the place of the report or of a picture is replaced by the file; the file it
// points to stays as it was. Nothing but the three files is left in the folder.
TEST_F(SpeedReportWriteTest, LinksInTheirPlaceAreReplacedNotFollowed) {
    const auto victim = m_dir / "victim";
    // The temporary stream closes at the end of this statement, so the text is on file before the
    // links are made.
    std::ofstream(victim) << "precious";
    const auto path = (m_dir / "r.html").string();
    for (const char* name : {"r.html", "rdatapacket.bmp", "rrange.bmp"}) {
        std::filesystem::create_symlink(victim, m_dir / name);
    }

    const auto outcome =
        engines::WriteSpeedReport(path, {}, picture(m_packetCalls), picture(m_rangeCalls));

    EXPECT_EQ(outcome.status, SpeedReportStatus::Saved) << outcome.message;
    EXPECT_EQ(readFile(victim), "precious");
    for (const char* name : {"r.html", "rdatapacket.bmp", "rrange.bmp"}) {
        SCOPED_TRACE(name);
        // symlink_status looks at the entry itself. A check that follows links would accept a
        // remaining link, because the victim is a regular file.
        EXPECT_TRUE(
            std::filesystem::is_regular_file(std::filesystem::symlink_status(m_dir / name)));
    }
    EXPECT_EQ(readFile(path), engines::SpeedReportText({}, "r"));
    EXPECT_EQ(readFile(m_dir / "rrange.bmp"), "BM");
    // The victim, the report and two pictures make 4; a leftover temporary file would make it 5.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(m_dir), {}), 4);
}

// A report path that is a directory is an error naming it; the directory stays.
TEST_F(SpeedReportWriteTest, DirectoryInThePlaceOfTheReportIsAnError) {
    const auto path = m_dir / "d.html";
    std::filesystem::create_directory(path);

    const auto outcome =
        engines::WriteSpeedReport(path.string(), {}, picture(m_packetCalls), picture(m_rangeCalls));

    EXPECT_EQ(outcome.status, SpeedReportStatus::Failed);
    EXPECT_NE(outcome.message.find(path.string()), std::string::npos) << outcome.message;
    EXPECT_TRUE(std::filesystem::is_directory(path));
    // The folder must not merely survive: nothing may have been put inside it either.
    EXPECT_TRUE(std::filesystem::is_empty(path));
}

TEST_F(SpeedReportWriteTest, PathWithoutHtmWritesNothing) {
    const auto path = (m_dir / "report.HTML").string();

    const auto outcome =
        engines::WriteSpeedReport(path, {}, picture(m_packetCalls), picture(m_rangeCalls));

    // A path that asks for no report is told apart from a failure: the status differs, there is no
    // message, and the picture writers are not even called.
    EXPECT_EQ(outcome.status, SpeedReportStatus::NotWritten);
    EXPECT_TRUE(outcome.message.empty());
    EXPECT_TRUE(m_packetCalls.empty());
    EXPECT_TRUE(m_rangeCalls.empty());
    EXPECT_TRUE(std::filesystem::is_empty(m_dir));
}

TEST_F(SpeedReportWriteTest, PictureThatCannotBeWrittenStillGetsAReportReferringToIt) {
    const auto path = (m_dir / "r.html").string();

    // The packet writer reports failure while the range writer works, so the two results must be
    // kept apart. A lost picture does not lower the status from Saved, and its link stays in the
    // text.
    const auto outcome =
        engines::WriteSpeedReport(path, {}, picture(m_packetCalls, false), picture(m_rangeCalls));

    EXPECT_EQ(outcome.status, SpeedReportStatus::Saved);
    EXPECT_FALSE(outcome.packetPictureWritten);
    EXPECT_TRUE(outcome.rangePictureWritten);
    EXPECT_NE(readFile(path).find("rdatapacket.bmp"), std::string::npos);
}

TEST_F(SpeedReportWriteTest, ReportThatCannotBeCreatedIsAnErrorNamingTheFile) {
    // The parent folder does not exist, and the last check shows that it is not created to make
    // room for the report.
    const auto path = (m_dir / "missing" / "r.html").string();

    const auto outcome =
        engines::WriteSpeedReport(path, {}, picture(m_packetCalls), picture(m_rangeCalls));

    EXPECT_EQ(outcome.status, SpeedReportStatus::Failed);
    EXPECT_NE(outcome.message.find(path), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(SpeedReportWriteTest, ExistingReportIsReplaced) {
    const auto path = (m_dir / "r.html").string();
    // Far longer than the new report, so writing over the old file without truncating it would
    // leave a tail of x's and fail the comparison.
    std::ofstream(path) << std::string(100000, 'x');

    engines::WriteSpeedReport(path, {}, picture(m_packetCalls), picture(m_rangeCalls));

    EXPECT_EQ(readFile(path), engines::SpeedReportText({}, "r"));
}

} // namespace
} // namespace quilvorn::testing
