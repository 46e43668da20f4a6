#pragma once

// The history's tables and their version. Version 1 kept each test without its slot and
// program version; version 2 added both. Opening brings an older database up to date in one
// transaction, and refuses one a newer program made.

#include <QSqlDatabase>
#include <string>
#include <tl/expected.hpp>

namespace quilvorn::history {

inline constexpr int kSchemaVersion = 2;

// Creates or migrates the schema of an open database; the version it is at afterwards.
tl::expected<int, std::string> PrepareSchema(QSqlDatabase& database);

// The last error of a query or the database, as a line.
std::string SqlErrorText(const QString& what, const QString& error);

} // namespace quilvorn::history
