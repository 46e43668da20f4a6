/*
 * Builds history records with fixed contents and runs a history database through writing,
 * filtering and looking up cards. The records go in through record(), then come back through
 * find(), seenBefore() and otherCardsWithSerial(), and the counts expected there follow from the
 * four records written at the start. The database handed in must therefore be empty. The temporary
 * folder is separate from this and lives exactly as long as its object.
 */
#pragma once

// Records of made-up cards and the checks both databases share.

#include "history/history_database.h"
#include "support/test_media_sweep.h"

#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>

namespace quilvorn::history::testing {

// A temporary folder of the test's own, removed at the end.
class TemporaryFolder {
public:
    TemporaryFolder() {
        std::string dir = (std::filesystem::temp_directory_path() /
                           (quilvorn::testing::testMediaStem("history") + "XXXXXX"))
                              .string();
        // mkdtemp replaces the six X characters inside dir itself, so dir names the real folder
        // only after the call. On failure m_path stays empty.
        if (::mkdtemp(dir.data()) != nullptr) {
            m_path = dir;
        }
    }
    // A copy would remove the folder while the other object still uses it.
    TemporaryFolder(const TemporaryFolder&) = delete;
    TemporaryFolder& operator=(const TemporaryFolder&) = delete;
    ~TemporaryFolder() {
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::error_code ec;
        std::filesystem::remove_all(m_path, ec);
    }
    const std::filesystem::path& path() const { return m_path; }

private:
    std::filesystem::path m_path;
};

inline TestRecord MadeUpTest(const std::string& serial, const std::string& verdict,
                             const std::string& startedAt, const std::string& identity = "A") {
    TestRecord t;
    t.serial = serial;
    t.identityKey = identity;
    t.cardJson = R"({"serial":")" + serial + R"("})";
    t.device = "/dev/sdx";
    t.slot = "pci-0000:00:14.0-usb-0:1:1.0-scsi-0:0:0:0";
    t.operation = "fakecheck";
    t.startedAt = startedAt;
    t.endedAt = startedAt;
    t.verdict = verdict;
    t.figures = R"({"realBytes":1024})";
    t.badSectors = verdict == "bad" ? 12 : 0;
    // For "bad" this gives {"verdict":"bad", "text":"a, \"quoted\""}. The comma, quotes and
    // backslashes must come back unchanged from the database.
    t.resultJson = R"({"verdict":")" + verdict + "\", \"text\":\"a, \\\"quoted\\\"\"}";
    t.programVersion = "1.1c";
    return t;
}

// Writes three tests of two cards and one of a card that repeats a serial, reads them back by
// every filter, and asks which cards were seen before.
inline void CheckWrittenAndReadBack(HistoryDatabase& db) {
    const TestRecord first = MadeUpTest("0x1234", "passed", "2026-12-17T10:00:00Z");
    const auto id = db.record(first);
    // A failed ASSERT returns from this function only; the calling test carries on after it.
    ASSERT_TRUE(id) << id.error();
    ASSERT_TRUE(db.record(MadeUpTest("0x1234", "fake", "2026-12-18T09:00:00Z")));
    ASSERT_TRUE(db.record(MadeUpTest("0x9999", "bad", "2026-12-18T11:00:00Z")));
    ASSERT_TRUE(db.record(MadeUpTest("0x1234", "passed", "2026-12-18T12:00:00Z", "B")));

    const auto all = db.find({});
    ASSERT_TRUE(all) << all.error();
    ASSERT_EQ(all->size(), 4u);
    // Results come oldest first, so the front is the 10:00 record of the 17th and index 2 is the
    // "bad" one.
    const TestRecord& back = all->front();
    EXPECT_EQ(back.id, *id);
    EXPECT_EQ(back.serial, first.serial);
    EXPECT_EQ(back.identityKey, first.identityKey);
    EXPECT_EQ(back.cardJson, first.cardJson);
    EXPECT_EQ(back.device, first.device);
    EXPECT_EQ(back.slot, first.slot);
    EXPECT_EQ(back.operation, first.operation);
    EXPECT_EQ(back.startedAt, first.startedAt);
    EXPECT_EQ(back.endedAt, first.endedAt);
    EXPECT_EQ(back.verdict, first.verdict);
    EXPECT_EQ(back.figures, first.figures);
    EXPECT_EQ(back.resultJson, first.resultJson);
    EXPECT_EQ(back.programVersion, first.programVersion);
    EXPECT_EQ((*all)[2].badSectors, 12u);

    struct Case {
        HistoryQuery query;
        std::size_t expected;
    };
    // The upper time bound is exclusive: 10:00 to 12:00 on the 18th finds the 11:00 record but not
    // the one at 12:00. A serial matches whatever the identity, so "0x1234" finds three records,
    // card B's included.
    const Case cases[] = {
        {{"0x1234", "", "", ""}, 3},
        {{"", "passed", "", ""}, 2},
        {{"0x1234", "passed", "", ""}, 2},
        {{"", "", "2026-12-18", ""}, 3},
        {{"", "", "", "2026-12-18"}, 1},
        {{"", "", "2026-12-18T10:00:00Z", "2026-12-18T12:00:00Z"}, 1},
        {{"0x0000", "", "", ""}, 0},
    };
    for (const auto& c : cases) {
        const auto found = db.find(c.query);
        ASSERT_TRUE(found) << found.error();
        EXPECT_EQ(found->size(), c.expected)
            << c.query.serial << " " << c.query.verdict << " " << c.query.from << " " << c.query.to;
    }

    const auto seen = db.seenBefore("0x1234", "A");
    ASSERT_TRUE(seen) << seen.error();
    // Identity counts here: card B's record shares the serial but is left out.
    ASSERT_EQ(seen->size(), 2u);
    EXPECT_EQ((*seen)[1].verdict, "fake");
    const auto others = db.otherCardsWithSerial("0x1234", "A");
    ASSERT_TRUE(others) << others.error();
    EXPECT_EQ(*others, std::vector<std::string>{"B"});
    const auto noSerial = db.seenBefore("", "A");
    ASSERT_TRUE(noSerial);
    EXPECT_TRUE(noSerial->empty());
}

} // namespace quilvorn::history::testing
