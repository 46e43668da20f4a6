/*
 * Brings the history's tables to kSchemaVersion through Qt SQL, on SQLite and PostgreSQL alike.
 * PrepareSchema opens a transaction and hands over to prepareInTransaction, which reads the stored
 * version and then creates the tables in their newest form, walks the migrations one version at a
 * time, or leaves them alone. Errors travel up as text in tl::expected. PrepareSchema alone
 * commits or rolls back, so the helpers rely on running inside its transaction.
 */
#include "history_schema.h"

#include <QSqlDriver>
#include <QSqlError>
#include <QSqlQuery>
#include <QStringList>

namespace quilvorn::history {

namespace {

bool isPostgres(const QSqlDatabase& database) {
    return database.driverName() == QLatin1String("QPSQL");
}

QStringList currentSchema(const QSqlDatabase& database) {
    // The two databases spell a self-numbering key differently; the rest of the table is written
    // in SQL both accept.
    const QString id = isPostgres(database) ? QStringLiteral("BIGSERIAL PRIMARY KEY")
                                            : QStringLiteral("INTEGER PRIMARY KEY AUTOINCREMENT");
    // This is the newest layout, used for a fresh database only. A column added here also needs a
    // step in migrationFrom and a higher kSchemaVersion, or fresh and migrated databases would
    // differ.
    return {
        QStringLiteral("CREATE TABLE tests (id %1, serial TEXT NOT NULL, "
                       "identity_key TEXT NOT NULL, card_json TEXT NOT NULL, "
                       "device TEXT NOT NULL, slot TEXT NOT NULL DEFAULT '', "
                       "operation TEXT NOT NULL, started_at TEXT NOT NULL, "
                       "ended_at TEXT NOT NULL, verdict TEXT NOT NULL, figures TEXT NOT NULL, "
                       "bad_sectors BIGINT NOT NULL, result_json TEXT NOT NULL, "
                       "program_version TEXT NOT NULL DEFAULT '')")
            .arg(id),
        QStringLiteral("CREATE INDEX tests_serial ON tests (serial)"),
        QStringLiteral("CREATE INDEX tests_started ON tests (started_at)"),
    };
}

// From each version to the next.
QStringList migrationFrom(int version) {
    switch (version) {
    case 1:
        // Rows already in the table need a value for a NOT NULL column, hence the default.
        return {QStringLiteral("ALTER TABLE tests ADD COLUMN slot TEXT NOT NULL DEFAULT ''"),
                QStringLiteral(
                    "ALTER TABLE tests ADD COLUMN program_version TEXT NOT NULL DEFAULT ''")};
    default:
        return {};
    }
}

tl::expected<void, std::string> run(QSqlDatabase& database, const QStringList& statements) {
    // Stops at the first statement that fails; those before it stay in the transaction until the
    // caller rolls back.
    for (const auto& statement : statements) {
        QSqlQuery query(database);
        if (!query.exec(statement)) {
            return tl::unexpected(SqlErrorText(statement, query.lastError().text()));
        }
    }
    return {};
}

tl::expected<int, std::string> storedVersion(QSqlDatabase& database) {
    QSqlQuery query(database);
    if (!query.exec(QStringLiteral("SELECT MAX(version) FROM schema_version"))) {
        return tl::unexpected(
            SqlErrorText(QStringLiteral("reading the schema version"), query.lastError().text()));
    }
    // MAX over an empty table still gives one row, holding NULL, so a schema_version table just
    // created reads as 0: no history tables yet.
    return query.next() && !query.value(0).isNull() ? query.value(0).toInt() : 0;
}

tl::expected<int, std::string> prepareInTransaction(QSqlDatabase& database) {
    auto made = run(database, {QStringLiteral("CREATE TABLE IF NOT EXISTS schema_version "
                                              "(version INTEGER NOT NULL)")});
    if (!made) {
        return tl::unexpected(made.error());
    }
    const auto version = storedVersion(database);
    if (!version) {
        return version;
    }
    if (*version > kSchemaVersion) {
        return tl::unexpected("the history was written by a newer Quilvorn (schema version " +
                              std::to_string(*version) + ", this one knows up to " +
                              std::to_string(kSchemaVersion) + ")");
    }
    if (*version == kSchemaVersion) {
        return *version;
    }
    if (*version == 0) {
        made = run(database, currentSchema(database));
    } else {
        // Version 1 with kSchemaVersion 2 runs once, with step 1. Testing made in the condition
        // keeps a later step from running on a half-migrated table.
        for (int step = *version; step < kSchemaVersion && made; ++step) {
            made = run(database, migrationFrom(step));
        }
    }
    if (made) {
        // The old row goes first, so the table holds a single version.
        made = run(database, {QStringLiteral("DELETE FROM schema_version"),
                              QStringLiteral("INSERT INTO schema_version (version) VALUES (%1)")
                                  .arg(kSchemaVersion)});
    }
    if (!made) {
        return tl::unexpected(made.error());
    }
    return kSchemaVersion;
}

} // namespace

std::string SqlErrorText(const QString& what, const QString& error) {
    return (what + QStringLiteral(": ") + error).toStdString();
}

tl::expected<int, std::string> PrepareSchema(QSqlDatabase& database) {
    if (!database.transaction()) {
        return tl::unexpected(
            SqlErrorText(QStringLiteral("starting a transaction"), database.lastError().text()));
    }
    const auto version = prepareInTransaction(database);
    if (!version) {
        // Takes back every statement since the start, including a schema_version table made on the
        // way.
        database.rollback();
        return version;
    }
    if (!database.commit()) {
        return tl::unexpected(
            SqlErrorText(QStringLiteral("storing the schema"), database.lastError().text()));
    }
    return version;
}

} // namespace quilvorn::history
