/*
 * Stores test records in the table "tests" and reads them back through a Qt SQL connection of its
 * own. open() picks the driver, sets the target, opens it and prepares the schema before a
 * HistoryDatabase exists, so the other methods can count on a ready table. Values are bound to
 * placeholders by position, and full rows are read by position through recordAt. Failures come
 * back as text in the expected, while a search that finds nothing gives an empty list.
 */
#include "history_database.h"

#include "history_schema.h"

#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QUuid>
#include <QVariant>
#include <filesystem>

namespace quilvorn::history {

namespace {

QString q(const std::string& text) {
    return QString::fromStdString(text);
}

// recordAt reads the columns by number in just this order, so a change here needs the same change
// there.
constexpr const char* kColumns =
    "id, serial, identity_key, card_json, device, slot, operation, started_at, ended_at, "
    "verdict, figures, bad_sectors, result_json, program_version";

TestRecord recordAt(const QSqlQuery& row) {
    TestRecord r;
    int column = 0;
    // Each call moves on to the next column, so the order of the statements below is the column
    // order; swapping two of them would swap their fields without any error.
    const auto text = [&] { return row.value(column++).toString().toStdString(); };
    r.id = row.value(column++).toLongLong();
    r.serial = text();
    r.identityKey = text();
    r.cardJson = text();
    r.device = text();
    r.slot = text();
    r.operation = text();
    r.startedAt = text();
    r.endedAt = text();
    r.verdict = text();
    r.figures = text();
    // The count travels as a signed 64-bit number, as record() binds it; the two casts cancel out,
    // so even a count above the signed maximum comes back unchanged.
    r.badSectors = static_cast<std::uint64_t>(row.value(column++).toLongLong());
    r.resultJson = text();
    r.programVersion = text();
    return r;
}

// Expects a query already prepared and bound. After exec() it stands before the first row, so
// next() comes before each read.
tl::expected<std::vector<TestRecord>, std::string> rowsOf(QSqlQuery& query) {
    if (!query.exec()) {
        return tl::unexpected(
            SqlErrorText(QStringLiteral("reading the history"), query.lastError().text()));
    }
    std::vector<TestRecord> records;
    while (query.next()) {
        records.push_back(recordAt(query));
    }
    return records;
}

} // namespace

// The named Qt SQL connection, removed when the last handle to it is gone.
class HistoryDatabase::Connection {
public:
    // A fresh UUID as the name lets several histories be open at once: addDatabase with a name
    // already in use would replace that connection.
    explicit Connection(const QString& driver)
        : m_name(QUuid::createUuid().toString(QUuid::WithoutBraces)) {
        QSqlDatabase::addDatabase(driver, m_name);
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection() {
        {
            // The inner block ends this handle before removeDatabase, which needs every
            // QSqlDatabase and query on the connection to be gone. The argument false keeps the
            // lookup from opening a closed connection.
            QSqlDatabase database = QSqlDatabase::database(m_name, false);
            database.close();
        }
        QSqlDatabase::removeDatabase(m_name);
    }
    [[nodiscard]] QSqlDatabase database() const { return QSqlDatabase::database(m_name, false); }

private:
    QString m_name;
};

tl::expected<HistoryDatabase, std::string> HistoryDatabase::open(const HistoryLocation& location) {
    const QString driver = location.postgres ? QStringLiteral("QPSQL") : QStringLiteral("QSQLITE");
    // Owned from the start, so each early return below also removes the connection. The local
    // handle is declared after it and is therefore destroyed first, as removal requires.
    auto connection = std::make_unique<Connection>(driver);
    QSqlDatabase database = connection->database();
    if (!database.isValid()) {
        return tl::unexpected("the Qt SQL driver " + driver.toStdString() +
                              " is not installed (Debian: " +
                              (location.postgres ? "libqt6sql6-psql" : "libqt6sql6-sqlite") + ")");
    }
    if (location.postgres) {
        const auto& pg = *location.postgres;
        database.setHostName(q(pg.host));
        database.setPort(pg.port);
        database.setDatabaseName(q(pg.dbname));
        database.setUserName(q(pg.user));
        database.setPassword(q(pg.password));
    } else {
        // DefaultSqliteFile gives an empty path when it finds no base directory.
        if (location.sqliteFile.empty()) {
            return tl::unexpected(std::string("there is no data folder for the history"));
        }
        std::error_code ec;
        std::filesystem::create_directories(location.sqliteFile.parent_path(), ec);
        // The error code is tested, not the return value, since create_directories also returns
        // false when the folder already exists.
        if (ec) {
            return tl::unexpected("cannot make " + location.sqliteFile.parent_path().string() +
                                  ": " + ec.message());
        }
        database.setDatabaseName(QString::fromStdString(location.sqliteFile.string()));
    }
    if (!database.open()) {
        return tl::unexpected("cannot open the history in " + DescribeLocation(location) + ": " +
                              database.lastError().text().toStdString());
    }
    auto version = PrepareSchema(database);
    if (!version) {
        return tl::unexpected(DescribeLocation(location) + ": " + version.error());
    }
    return HistoryDatabase(std::move(connection), *version);
}

HistoryDatabase::HistoryDatabase(std::unique_ptr<Connection> connection, int schemaVersion)
    : m_connection(std::move(connection)), m_schemaVersion(schemaVersion) {}
// The moves and the destructor are defined here because unique_ptr needs the complete Connection
// type, which the header only declares. A moved-from object has no connection and may only be
// assigned to or destroyed.
HistoryDatabase::HistoryDatabase(HistoryDatabase&&) noexcept = default;
HistoryDatabase& HistoryDatabase::operator=(HistoryDatabase&&) noexcept = default;
HistoryDatabase::~HistoryDatabase() = default;

QSqlDatabase HistoryDatabase::database() const {
    return m_connection->database();
}

tl::expected<std::int64_t, std::string> HistoryDatabase::record(const TestRecord& t) {
    QSqlQuery query(database());
    query.prepare(QStringLiteral("INSERT INTO tests (serial, identity_key, card_json, device, "
                                 "slot, operation, started_at, ended_at, verdict, figures, "
                                 "bad_sectors, result_json, program_version) VALUES "
                                 "(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) RETURNING id"));
    // These ten texts, then the bad sector count, the result and the version, fill the 13
    // placeholders in the order of the column list. The record's own id is not used; the database
    // gives one.
    for (const auto* text : {&t.serial, &t.identityKey, &t.cardJson, &t.device, &t.slot,
                             &t.operation, &t.startedAt, &t.endedAt, &t.verdict, &t.figures}) {
        query.addBindValue(q(*text));
    }
    query.addBindValue(static_cast<qlonglong>(t.badSectors));
    query.addBindValue(q(t.resultJson));
    query.addBindValue(q(t.programVersion));
    // RETURNING makes the insert yield a row, so next() must step onto it before the id can be
    // read.
    if (!query.exec() || !query.next()) {
        return tl::unexpected(
            SqlErrorText(QStringLiteral("recording the test"), query.lastError().text()));
    }
    return query.value(0).toLongLong();
}

tl::expected<std::vector<TestRecord>, std::string>
HistoryDatabase::find(const HistoryQuery& filter) {
    QStringList conditions;
    QVariantList values;
    // Adds a condition and its value together, so the placeholders and the bound values stay in
    // step. With only a verdict and a start given, the clause is " WHERE verdict = ? AND
    // started_at >= ?" with two values; an empty filter selects all tests.
    const auto when = [&](const char* condition, const std::string& value) {
        if (!value.empty()) {
            conditions << QLatin1String(condition);
            values << q(value);
        }
    };
    when("serial = ?", filter.serial);
    when("verdict = ?", filter.verdict);
    when("started_at >= ?", filter.from);
    // The end is exclusive, so two spans that meet at one instant never both return the same test.
    when("started_at < ?", filter.to);
    QSqlQuery query(database());
    query.prepare(QStringLiteral("SELECT %1 FROM tests%2 ORDER BY started_at, id")
                      .arg(QLatin1String(kColumns),
                           conditions.isEmpty() ? QString()
                                                : QStringLiteral(" WHERE ") +
                                                      conditions.join(QLatin1String(" AND "))));
    for (const auto& value : values) {
        query.addBindValue(value);
    }
    return rowsOf(query);
}

// The query has no time limit: called after record(), it also returns the test just stored. An
// empty serial is turned away first, as it would match other cards that gave none.
tl::expected<std::vector<TestRecord>, std::string>
HistoryDatabase::seenBefore(const std::string& serial, const std::string& identityKey) {
    if (serial.empty()) {
        return std::vector<TestRecord>{};
    }
    QSqlQuery query(database());
    query.prepare(QStringLiteral("SELECT %1 FROM tests WHERE serial = ? AND identity_key = ? "
                                 "ORDER BY started_at, id")
                      .arg(QLatin1String(kColumns)));
    query.addBindValue(q(serial));
    query.addBindValue(q(identityKey));
    return rowsOf(query);
}

tl::expected<std::vector<std::string>, std::string>
HistoryDatabase::otherCardsWithSerial(const std::string& serial, const std::string& identityKey) {
    if (serial.empty()) {
        return std::vector<std::string>{};
    }
    QSqlQuery query(database());
    // DISTINCT gives each identity once, however many tests it has, and the card's own identity is
    // left out, so it makes no difference whether its test is already recorded.
    query.prepare(QStringLiteral("SELECT DISTINCT identity_key FROM tests WHERE serial = ? AND "
                                 "identity_key <> ? ORDER BY identity_key"));
    query.addBindValue(q(serial));
    query.addBindValue(q(identityKey));
    if (!query.exec()) {
        return tl::unexpected(
            SqlErrorText(QStringLiteral("reading the history"), query.lastError().text()));
    }
    std::vector<std::string> keys;
    while (query.next()) {
        keys.push_back(query.value(0).toString().toStdString());
    }
    return keys;
}

} // namespace quilvorn::history
