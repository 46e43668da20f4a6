// The history in a SQLite file: written and read back, an older schema brought up to date, a
// newer one refused, the CSV export and the connection setting.

#include "history/history_database.h"
#include "history/history_schema.h"
#include "history_test_support.h"

#include <QSqlDatabase>
#include <QSqlQuery>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace quilvorn::history {
namespace {

using testing::CheckWrittenAndReadBack;
using testing::MadeUpTest;
using testing::TemporaryFolder;

// Leaves postgres unset, which is what selects the SQLite file.
HistoryLocation sqliteAt(const std::filesystem::path& file) {
    HistoryLocation location;
    location.sqliteFile = file;
    return location;
}

// Runs statements on a SQLite file outside the history, as an older program would have.
void runOn(const std::filesystem::path& file, const std::vector<std::string>& statements) {
    {
        // The handle and its queries have to be gone before removeDatabase is called, hence the
        // inner block. Closing also releases the file before the history opens it.
        QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", "older");
        db.setDatabaseName(QString::fromStdString(file.string()));
        ASSERT_TRUE(db.open());
        for (const auto& statement : statements) {
            QSqlQuery query(db);
            ASSERT_TRUE(query.exec(QString::fromStdString(statement))) << statement;
        }
        db.close();
    }
    QSqlDatabase::removeDatabase("older");
}

TEST(HistorySqlite, WritesAndReadsBackInANewFolder) {
    TemporaryFolder folder;
    // Nothing here makes the data folder, so opening has to create it along with the file.
    auto db = HistoryDatabase::open(sqliteAt(folder.path() / "data" / "history.sqlite"));
    ASSERT_TRUE(db) << db.error();
    EXPECT_EQ(db->schemaVersion(), kSchemaVersion);
    CheckWrittenAndReadBack(*db);
}

TEST(HistorySqlite, KeepsTestsAcrossOpenings) {
    TemporaryFolder folder;
    const auto location = sqliteAt(folder.path() / "history.sqlite");
    {
        // The block destroys the first database object before the second opening, so the row must
        // come from the file and not from memory.
        auto db = HistoryDatabase::open(location);
        ASSERT_TRUE(db) << db.error();
        ASSERT_TRUE(db->record(MadeUpTest("0x1", "passed", "2026-12-18T00:00:00Z")));
    }
    auto again = HistoryDatabase::open(location);
    ASSERT_TRUE(again) << again.error();
    // An empty filter matches every test. Exactly one row means that reopening neither lost nor
    // repeated it.
    const auto all = again->find({});
    ASSERT_TRUE(all);
    EXPECT_EQ(all->size(), 1u);
}

TEST(HistorySqlite, BringsVersionOneUpToDate) {
    TemporaryFolder folder;
    const auto file = folder.path() / "history.sqlite";
    // The version 1 layout as SQLite writes it, with one row: the id is an AUTOINCREMENT key where
    // the PostgreSQL test has BIGSERIAL. Keep it frozen when the schema changes, since it stands
    // for files that already exist.
    runOn(file, {"CREATE TABLE schema_version (version INTEGER NOT NULL)",
                 "INSERT INTO schema_version VALUES (1)",
                 "CREATE TABLE tests (id INTEGER PRIMARY KEY AUTOINCREMENT, serial TEXT NOT NULL, "
                 "identity_key TEXT NOT NULL, card_json TEXT NOT NULL, device TEXT NOT NULL, "
                 "operation TEXT NOT NULL, started_at TEXT NOT NULL, ended_at TEXT NOT NULL, "
                 "verdict TEXT NOT NULL, figures TEXT NOT NULL, bad_sectors BIGINT NOT NULL, "
                 "result_json TEXT NOT NULL)",
                 "INSERT INTO tests (serial, identity_key, card_json, device, operation, "
                 "started_at, ended_at, verdict, figures, bad_sectors, result_json) VALUES "
                 "('0x77', 'A', '{}', '/dev/sdq', 'diagnose', '2025-01-02T03:04:05Z', "
                 "'2025-01-02T04:00:00Z', 'bad', '{}', 5, '{}')"});

    auto db = HistoryDatabase::open(sqliteAt(file));
    ASSERT_TRUE(db) << db.error();
    // The number is written out, so a further schema version means changing this line, while the
    // test of a new folder follows kSchemaVersion by itself.
    EXPECT_EQ(db->schemaVersion(), 2);
    const auto old = db->find({});
    ASSERT_TRUE(old) << old.error();
    ASSERT_EQ(old->size(), 1u);
    EXPECT_EQ((*old)[0].serial, "0x77");
    EXPECT_EQ((*old)[0].badSectors, 5u);
    // The old table has no slot or program_version column, so these two lines check what the
    // upgrade supplies for rows written before them.
    EXPECT_EQ((*old)[0].slot, "");
    EXPECT_EQ((*old)[0].programVersion, "");
    // The card tested then is recognised now.
    const auto seen = db->seenBefore("0x77", "A");
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->size(), 1u);
    ASSERT_TRUE(db->record(MadeUpTest("0x77", "passed", "2026-12-18T00:00:00Z")));
}

TEST(HistorySqlite, RefusesANewerSchemaAndLeavesItAlone) {
    TemporaryFolder folder;
    const auto file = folder.path() / "history.sqlite";
    // There is no tests table at all, so the refusal has to come from the version number, 9
    // against the current 2.
    runOn(file, {"CREATE TABLE schema_version (version INTEGER NOT NULL)",
                 "INSERT INTO schema_version VALUES (9)"});
    const auto db = HistoryDatabase::open(sqliteAt(file));
    ASSERT_FALSE(db);
    EXPECT_NE(db.error().find("newer Quilvorn (schema version 9"), std::string::npos) << db.error();
}

TEST(HistorySqlite, SaysWhyAFolderCannotHoldIt) {
    TemporaryFolder folder;
    // The unnamed stream is closed at the end of this statement, so the file exists before the
    // history is opened.
    std::ofstream(folder.path() / "file") << "x";
    // A path that runs through a regular file cannot be made into a folder by any user, so this
    // fails for root too, which a test based on permissions would not.
    const auto db = HistoryDatabase::open(sqliteAt(folder.path() / "file" / "history.sqlite"));
    ASSERT_FALSE(db);
    EXPECT_NE(db.error().find("cannot make"), std::string::npos) << db.error();
}

TEST(HistoryCsv, QuotesWhatNeedsIt) {
    TestRecord t = MadeUpTest("0x1", "passed", "2026-12-18T00:00:00Z");
    // The record is never stored, so no database gives it an id; 7 is set by hand to be found
    // again as the first field.
    t.id = 7;
    // Between them these two values hold a comma, double quotes and a line break, the characters
    // that force a CSV field into quotes.
    t.resultJson = "{\"a\":\"b, c\"}";
    t.cardJson = "line\nbreak";
    const std::string csv = ToCsv({t});
    // The text before the first CRLF is the header row. Its column order is compared whole,
    // because readers of the export depend on it.
    EXPECT_EQ(csv.substr(0, csv.find("\r\n")),
              "id,serial,identity,device,slot,operation,started,ended,verdict,figures,"
              "bad_sectors,program_version,card,result");
    // The leading CRLF ties the 7 to the start of a row, and the plain fields after it must stay
    // unquoted.
    EXPECT_NE(csv.find("\r\n7,0x1,A,/dev/sdx,"), std::string::npos) << csv;
    // The line break stays a bare LF inside its quotes, while the row ends in CRLF. Each inner
    // quote is doubled, so {"a":"b, c"} is written as "{""a"":""b, c""}".
    EXPECT_NE(csv.find(",\"line\nbreak\",\"{\"\"a\"\":\"\"b, c\"\"}\"\r\n"), std::string::npos)
        << csv;
}

TEST(HistoryLocation, ReadsThePostgresSetting) {
    struct Case {
        const char* text;
        bool ok;
        const char* host;
        int port;
    };
    // A missing port becomes 5432, and repeated spaces between pairs are accepted. Refused are a
    // setting without dbname, a port above 65535 or with letters after its digits, a word without
    // an equals sign, and an unknown key. The host and port of a refused case are not compared.
    const Case cases[] = {
        {"host=/run/postgresql dbname=quilvorn user=bench", true, "/run/postgresql", 5432},
        {"dbname=q port=6543  password=s3cret", true, "", 6543},
        {"host=x", false, "", 0}, // no database
        {"dbname=q port=99999", false, "", 0},
        {"dbname=q port=54x", false, "", 0},
        {"dbname=q sslmode", false, "", 0}, // no pair
        {"dbname=q colour=red", false, "", 0},
    };
    for (const auto& c : cases) {
        const auto parsed = ParsePostgresConnection(c.text);
        // Has to be an ASSERT: after a mismatch the lines below would read a value that is not
        // there.
        ASSERT_EQ(parsed.has_value(), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(parsed->host, c.host);
            EXPECT_EQ(parsed->port, c.port);
        }
    }
}

TEST(HistoryLocation, TakesThePostgresSettingFromTheConfigurationFolder) {
    TemporaryFolder folder;
    ::setenv("XDG_CONFIG_HOME", (folder.path() / "config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (folder.path() / "data").c_str(), 1);
    // Keep this call ahead of the first write to the setting: the test never makes config/quilvorn
    // itself, and an ofstream does not create folders.
    auto location = ConfiguredLocation();
    ASSERT_TRUE(location) << location.error();
    EXPECT_FALSE(location->postgres);
    EXPECT_EQ(location->sqliteFile, folder.path() / "data" / "quilvorn" / "history.sqlite");

    // Each write replaces the whole file, and each later call has to read it afresh, so nothing
    // may be remembered from the call before.
    std::ofstream(folder.path() / "config" / "quilvorn" / "history-database")
        << "host=benches dbname=shop\n";
    location = ConfiguredLocation();
    ASSERT_TRUE(location) << location.error();
    ASSERT_TRUE(location->postgres);
    EXPECT_EQ(location->postgres->dbname, "shop");
    EXPECT_EQ(DescribeLocation(*location), "PostgreSQL database shop on benches");

    // A word without a value makes the whole lookup fail; it does not fall back to the SQLite
    // file.
    std::ofstream(folder.path() / "config" / "quilvorn" / "history-database") << "dbname\n";
    EXPECT_FALSE(ConfiguredLocation());

    // A password others may read is refused; readable by the owner alone, it is taken.
    const auto setting = folder.path() / "config" / "quilvorn" / "history-database";
    // The mode is set after writing, so the outcome does not hang on the umask of whoever runs the
    // test.
    std::ofstream(setting) << "dbname=shop password=s3cret\n";
    ::chmod(setting.c_str(), 0644);
    location = ConfiguredLocation();
    ASSERT_FALSE(location);
    // The message has to name the remedy, and the same file with that mode is then accepted below.
    EXPECT_NE(location.error().find("chmod 600"), std::string::npos) << location.error();
    ::chmod(setting.c_str(), 0600);
    location = ConfiguredLocation();
    ASSERT_TRUE(location) << location.error();
    EXPECT_EQ(location->postgres->password, "s3cret");
    ::unsetenv("XDG_CONFIG_HOME");
    ::unsetenv("XDG_DATA_HOME");
}

} // namespace
} // namespace quilvorn::history
