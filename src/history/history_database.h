#pragma once

// The history of every card tested: records finished tests and finds them again, in a SQLite
// file or a shared PostgreSQL database (history_location.h), through Qt SQL. Opening creates
// the schema, or brings an older one up to date (history_schema.h).
//
//   auto history = HistoryDatabase::open(location);
//   if (history) { history->record(test); auto earlier = history->seenBefore(serial, key); }
//
// A database is used on the thread that opened it.

#include "history_location.h"
#include "history_record.h"

#include <cstdint>
#include <memory>
#include <string>
#include <tl/expected.hpp>
#include <vector>

class QSqlDatabase;

namespace quilvorn::history {

class HistoryDatabase {
public:
    static tl::expected<HistoryDatabase, std::string> open(const HistoryLocation& location);

    HistoryDatabase(HistoryDatabase&&) noexcept;
    HistoryDatabase& operator=(HistoryDatabase&&) noexcept;
    ~HistoryDatabase();

    // Stores the test; its id.
    tl::expected<std::int64_t, std::string> record(const TestRecord& test);
    // The tests that match, oldest first.
    tl::expected<std::vector<TestRecord>, std::string> find(const HistoryQuery& query);
    // The earlier tests of this card: the same serial and the same identity; none for a card
    // without a serial.
    tl::expected<std::vector<TestRecord>, std::string> seenBefore(const std::string& serial,
                                                                  const std::string& identityKey);
    // The identities of other cards that carried this serial (a hint: serials in a lot should
    // differ); none for a card without a serial.
    tl::expected<std::vector<std::string>, std::string>
    otherCardsWithSerial(const std::string& serial, const std::string& identityKey);

    [[nodiscard]] int schemaVersion() const { return m_schemaVersion; }

private:
    class Connection;
    explicit HistoryDatabase(std::unique_ptr<Connection> connection, int schemaVersion);
    [[nodiscard]] QSqlDatabase database() const;

    std::unique_ptr<Connection> m_connection;
    int m_schemaVersion = 0;
};

} // namespace quilvorn::history
