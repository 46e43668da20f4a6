#pragma once

// Where the history is kept: a SQLite file in the user's data folder, unless the settings name
// a PostgreSQL database that several benches share.
//
// The setting is the file "history-database" in the program's configuration folder, holding
// one PostgreSQL connection in the key=value form of libpq, e.g.
//   host=bench-server port=5432 dbname=quilvorn user=bench password=secret
// Keys it knows: host (a name, an address or a Unix socket folder), port, dbname, user,
// password. No file, or one with nothing in it, keeps the history in SQLite. A file with a
// password must be readable by its owner alone (or the password kept in ~/.pgpass).

#include <filesystem>
#include <optional>
#include <string>
#include <tl/expected.hpp>

namespace quilvorn::history {

struct PostgresConnection {
    std::string host;
    int port = 5432;
    std::string dbname;
    std::string user;
    std::string password;
};

struct HistoryLocation {
    std::filesystem::path sqliteFile; // used when postgres is not set
    std::optional<PostgresConnection> postgres;
};

// $XDG_DATA_HOME/quilvorn/history.sqlite (~/.local/share/quilvorn/...); empty when there is no
// home folder.
std::filesystem::path DefaultSqliteFile();

// "host=... dbname=..." read into a connection; an error names what could not be read.
tl::expected<PostgresConnection, std::string> ParsePostgresConnection(const std::string& text);

// The location the settings give (see above); an error when the setting cannot be read.
tl::expected<HistoryLocation, std::string> ConfiguredLocation();

// What a location is, for messages: the file, or "PostgreSQL database D on H".
std::string DescribeLocation(const HistoryLocation& location);

} // namespace quilvorn::history
