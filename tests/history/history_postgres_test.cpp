// The history in a real PostgreSQL server, started for the test in a temporary folder on a
// Unix socket (as an unprivileged user when the test runs as root), and stopped at its end.

#include "history/history_database.h"
#include "history_test_support.h"

#include <QSqlDatabase>
#include <QSqlQuery>
#include <algorithm>
#include <filesystem>
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

namespace quilvorn::history {
namespace {

using testing::CheckWrittenAndReadBack;
using testing::TemporaryFolder;

// The folder of Debian's PostgreSQL programs (the newest version there is); empty when none.
std::filesystem::path postgresPrograms() {
    // Stays an empty path until a folder with both programs turns up, and callers take empty to
    // mean that PostgreSQL is not installed.
    std::filesystem::path newest;
    std::error_code ec;
    // With the error code passed in, a missing folder gives an iterator already at its end instead
    // of an exception, so the loop is skipped and the result is empty.
    for (const auto& entry : std::filesystem::directory_iterator("/usr/lib/postgresql", ec)) {
        const auto bin = entry.path() / "bin";
        if (std::filesystem::exists(bin / "initdb") && std::filesystem::exists(bin / "pg_ctl") &&
            bin > newest) {
            newest = bin;
        }
    }
    return newest;
}

// Makes text one word for the shell by wrapping it in single quotes. Nothing can be escaped inside
// such quotes, so a quote in the text closes them, adds an escaped quote and opens them again:
// it's becomes 'it'\''s'.
std::string quoted(const std::string& text) {
    std::string out = "'";
    for (const char c : text) {
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return out + "'";
}

// Owns one server from constructor to destructor. The constructor does not throw on a failed step
// but leaves m_error set and m_started false, so ask started() before using connection().
class PostgresServer {
public:
    static constexpr const char* kUser = "quilvorn";

    explicit PostgresServer(const std::filesystem::path& bin) : m_bin(bin) {
        if (::geteuid() == 0) {
            // The server refuses to run as root.
            const passwd* nobody = ::getpwnam("nobody");
            // The folder was made by root, and initdb, run as nobody, has to create the data
            // folder inside it.
            if (nobody == nullptr ||
                ::chown(m_folder.path().c_str(), nobody->pw_uid, nobody->pw_gid) != 0) {
                m_error = "cannot hand the folder to the user nobody";
                return;
            }
            // Put before each command by run(), so initdb, the start and the later stop all run as
            // the same user.
            m_asUser = "runuser -u nobody -- ";
        }
        const std::string data = (m_folder.path() / "data").string();
        // The server writes its own log: a file this process made would not be its user's.
        const std::string log = (m_folder.path() / "server.log").string();
        // Trust lets local connections in without a password, which is why connection() sets none.
        // The superuser is named kUser, so the tests may create databases with it.
        if (!run(quoted((m_bin / "initdb").string()) + " -A trust -U " + kUser + " -D " +
                 quoted(data) + " >" + quoted((m_folder.path() / "initdb.log").string()) +
                 " 2>&1")) {
            m_error = "initdb failed";
            return;
        }
        // The -w makes pg_ctl return only once the server takes connections, or fail after 60
        // seconds, so no test has to retry. The -o text must reach pg_ctl as one argument, hence
        // its own quoting: it puts the socket into the temporary folder and turns TCP off, which
        // keeps this server apart from one already running on the machine.
        m_started = run(quoted((m_bin / "pg_ctl").string()) + " -D " + quoted(data) + " -l " +
                        quoted(log) + " -w -t 60 -o " +
                        quoted("-k " + m_folder.path().string() + " -c listen_addresses=") +
                        " start >/dev/null 2>&1");
        if (!m_started) {
            m_error = "the server did not start";
        }
    }
    PostgresServer(const PostgresServer&) = delete;
    PostgresServer& operator=(const PostgresServer&) = delete;
    // This body runs before the members are destroyed, so the data folder is still there while the
    // server shuts down. Fast mode ends open sessions instead of waiting for them, and -w holds
    // the destructor until the server has gone.
    ~PostgresServer() {
        if (m_started) {
            run(quoted((m_bin / "pg_ctl").string()) + " -D " +
                quoted((m_folder.path() / "data").string()) + " -m fast -w stop >/dev/null 2>&1");
        }
    }

    bool started() const { return m_started; }
    std::string error() const {
        return m_error + ": " + quoted((m_folder.path() / "server.log").string());
    }
    PostgresConnection connection(const std::string& dbname = "postgres") const {
        PostgresConnection c;
        // A host that begins with a slash is taken by the PostgreSQL client library as the folder
        // of the Unix socket, so this must be the folder given to the server with -k.
        c.host = m_folder.path().string();
        c.dbname = dbname;
        c.user = kUser;
        return c;
    }

private:
    // The command goes through the shell, which handles the redirections, so each path in it has
    // to pass through quoted() first. Only exit status 0 counts as success.
    bool run(const std::string& command) const {
        return std::system((m_asUser + command).c_str()) == 0;
    }

    std::filesystem::path m_bin;
    TemporaryFolder m_folder;
    std::string m_asUser;
    std::string m_error;
    // Set only by a successful pg_ctl start; the destructor stops nothing without it.
    bool m_started = false;
};

// One server for the whole suite; each test gets a database of its own.
class HistoryPostgres : public ::testing::Test {
protected:
    // As root the server is tried only if runuser can be executed. Otherwise s_server stays null
    // and SetUp skips each test with the reason.
    static void SetUpTestSuite() {
        const auto bin = postgresPrograms();
        if (!bin.empty() && (::geteuid() != 0 || ::access("/usr/sbin/runuser", X_OK) == 0)) {
            s_server = std::make_unique<PostgresServer>(bin);
        }
    }
    static void TearDownTestSuite() { s_server.reset(); }

    void SetUp() override {
        if (postgresPrograms().empty()) {
            GTEST_SKIP() << "PostgreSQL is not installed (Debian: postgresql)";
        }
        // The programs were found above, so a null server here can only mean root without runuser.
        // Keep the two checks in this order or the reason given would be wrong.
        if (!s_server) {
            GTEST_SKIP() << "running as root without runuser to start the server as nobody";
        }
        // A server that was tried and did not start is a failure, not a skip.
        ASSERT_TRUE(s_server->started()) << s_server->error();
        // The counter is shared by the suite, so the first test gets test_1, the next test_2, and
        // none sees another's rows.
        m_dbname = "test_" + std::to_string(++s_databases);
        // A database can only be created over a connection to an existing one, and initdb always
        // makes postgres.
        runOnServer("postgres", {"CREATE DATABASE " + m_dbname});
    }

    HistoryLocation location() const {
        HistoryLocation l;
        l.postgres = s_server->connection(m_dbname);
        return l;
    }

    // Runs statements outside the history, as an older program or an administrator would.
    void runOnServer(const std::string& dbname, const std::vector<std::string>& statements) {
        {
            // The inner block ends the life of db and its queries before removeDatabase, which Qt
            // requires: a connection still in use there draws a warning and its queries stop
            // working. The connection's own name keeps it apart from Qt's default one.
            QSqlDatabase db = QSqlDatabase::addDatabase("QPSQL", "outside");
            const auto c = s_server->connection(dbname);
            db.setHostName(QString::fromStdString(c.host));
            db.setDatabaseName(QString::fromStdString(c.dbname));
            db.setUserName(QString::fromStdString(c.user));
            ASSERT_TRUE(db.open());
            for (const auto& statement : statements) {
                QSqlQuery query(db);
                ASSERT_TRUE(query.exec(QString::fromStdString(statement))) << statement;
            }
            db.close();
        }
        QSqlDatabase::removeDatabase("outside");
    }

    static inline std::unique_ptr<PostgresServer> s_server;
    static inline int s_databases = 0;
    std::string m_dbname;
};

// SetUp created the database empty, so opening it has to make the tables too.
TEST_F(HistoryPostgres, WritesAndReadsBack) {
    auto db = HistoryDatabase::open(location());
    ASSERT_TRUE(db) << db.error();
    CheckWrittenAndReadBack(*db);
}

// Two benches on one database: each sees what the other recorded, and the second opening
// finds the schema made.
TEST_F(HistoryPostgres, TwoBenchesShareOneDatabase) {
    // Both stay open together, so the second reads a row that was written after it had connected.
    auto first = HistoryDatabase::open(location());
    auto second = HistoryDatabase::open(location());
    ASSERT_TRUE(first) << first.error();
    ASSERT_TRUE(second) << second.error();
    ASSERT_TRUE(first->record(testing::MadeUpTest("0x5", "passed", "2026-12-18T00:00:00Z")));
    const auto seen = second->seenBefore("0x5", "A");
    ASSERT_TRUE(seen) << seen.error();
    EXPECT_EQ(seen->size(), 1u);
}

TEST_F(HistoryPostgres, BringsVersionOneUpToDate) {
    // A version 1 tests table, without the slot and program_version columns, holding one row. The
    // id is left to BIGSERIAL, so its sequence has moved on by the time the history adds a row.
    runOnServer(m_dbname,
                {"CREATE TABLE schema_version (version INTEGER NOT NULL)",
                 "INSERT INTO schema_version VALUES (1)",
                 "CREATE TABLE tests (id BIGSERIAL PRIMARY KEY, serial TEXT NOT NULL, "
                 "identity_key TEXT NOT NULL, card_json TEXT NOT NULL, device TEXT NOT NULL, "
                 "operation TEXT NOT NULL, started_at TEXT NOT NULL, ended_at TEXT NOT NULL, "
                 "verdict TEXT NOT NULL, figures TEXT NOT NULL, bad_sectors BIGINT NOT NULL, "
                 "result_json TEXT NOT NULL)",
                 "INSERT INTO tests (serial, identity_key, card_json, device, operation, "
                 "started_at, ended_at, verdict, figures, bad_sectors, result_json) VALUES "
                 "('0x77', 'A', '{}', '/dev/sdq', 'diagnose', '2025-01-02T03:04:05Z', "
                 "'2025-01-02T04:00:00Z', 'bad', '{}', 5, '{}')"});

    auto db = HistoryDatabase::open(location());
    ASSERT_TRUE(db) << db.error();
    EXPECT_EQ(db->schemaVersion(), 2);
    const auto old = db->seenBefore("0x77", "A");
    ASSERT_TRUE(old) << old.error();
    ASSERT_EQ(old->size(), 1u);
    EXPECT_EQ((*old)[0].badSectors, 5u);
    // Writing after the upgrade shows that the changed table takes new rows as well as giving back
    // the old one.
    ASSERT_TRUE(db->record(testing::MadeUpTest("0x77", "passed", "2026-12-18T00:00:00Z")));
}

TEST_F(HistoryPostgres, SaysWhenTheDatabaseIsNotThere) {
    HistoryLocation l;
    // SetUp only makes names of the form test_N, so this one cannot exist although the server is
    // up.
    l.postgres = s_server->connection("no_such_database");
    const auto db = HistoryDatabase::open(l);
    ASSERT_FALSE(db);
    // Only the start of the message is compared, which leaves room for the driver's own reason
    // after it.
    EXPECT_NE(db.error().find("cannot open the history in PostgreSQL database no_such_database"),
              std::string::npos)
        << db.error();
}

} // namespace
} // namespace quilvorn::history
