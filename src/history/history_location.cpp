/*
 * Decides where the history is kept: in PostgreSQL when the settings file names a database, else
 * in a SQLite file under the user's data directory. An absent or blank setting means SQLite, but
 * one that cannot be parsed is an error, so that tests do not quietly land in another place than
 * the one asked for.
 */
#include "history_location.h"

#include "engines/options/settings_file.h"
#include "storage/geometry.h"
#include "storage/user_dirs.h"

#include <charconv>
#include <sstream>
#include <sys/stat.h>

namespace quilvorn::history {

namespace {

constexpr const char* kSettingFile = "history-database";

std::string trimmed(const std::string& text) {
    const auto begin = text.find_first_not_of(" \t\r\n");
    if (begin == std::string::npos) {
        return {};
    }
    // For two spaces, "a b" and a newline, begin is 2 and the last kept index 4, so 4 - 2 + 1 = 3
    // characters remain.
    return text.substr(begin, text.find_last_not_of(" \t\r\n") - begin + 1);
}

} // namespace

std::filesystem::path DefaultSqliteFile() {
    const auto base =
        storage::UserBaseDirectory("XDG_DATA_HOME", std::filesystem::path(".local") / "share");
    // An empty base stays empty instead of becoming a path relative to the working directory;
    // HistoryDatabase::open reports it.
    return base.empty() ? base : base / "quilvorn" / "history.sqlite";
}

tl::expected<PostgresConnection, std::string> ParsePostgresConnection(const std::string& text) {
    PostgresConnection connection;
    std::istringstream words(text);
    std::string word;
    // Words are split at white space and quotes have no special meaning, so a value cannot contain
    // a space. Only the first equals sign divides: "password=a=b" gives "a=b". If a key is
    // repeated, the last one wins.
    while (words >> word) {
        const auto equals = word.find('=');
        if (equals == std::string::npos || equals == 0) {
            return tl::unexpected("\"" + word + "\" is no key=value pair");
        }
        const std::string key = word.substr(0, equals);
        const std::string value = word.substr(equals + 1);
        if (key == "host") {
            connection.host = value;
        } else if (key == "port") {
            const auto [end, error] =
                std::from_chars(value.data(), value.data() + value.size(), connection.port);
            // The number must use up the whole value: "5432x" stops at the x and is refused, as
            // are an empty value, 0 and 70000.
            if (error != std::errc() || end != value.data() + value.size() ||
                connection.port <= 0 || connection.port > 65535) {
                return tl::unexpected("port " + value + " is no port number");
            }
        } else if (key == "dbname") {
            connection.dbname = value;
        } else if (key == "user") {
            connection.user = value;
        } else if (key == "password") {
            connection.password = value;
        } else {
            return tl::unexpected("unknown key " + key);
        }
    }
    if (connection.dbname.empty()) {
        return tl::unexpected(std::string("no dbname given"));
    }
    return connection;
}

tl::expected<HistoryLocation, std::string> ConfiguredLocation() {
    HistoryLocation location;
    location.sqliteFile = DefaultSqliteFile();
    const auto settingPath = storage::GetAppDirectory() / kSettingFile;
    if (engines::IsNoSettingsFile(settingPath)) {
        return tl::unexpected(settingPath.string() + " is no regular file");
    }
    const auto text = engines::ReadSettingsFile(settingPath);
    if (!text || trimmed(*text).empty()) {
        return location;
    }
    auto connection = ParsePostgresConnection(trimmed(*text));
    if (!connection) {
        return tl::unexpected(settingPath.string() + ": " + connection.error());
    }
    // A password is kept only where no one else can read it, as libpq asks of ~/.pgpass.
    struct stat st {};
    if (!connection->password.empty() && ::stat(settingPath.c_str(), &st) == 0 &&
        (st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        return tl::unexpected(settingPath.string() +
                              " holds a password and others may read it: make it readable by "
                              "you alone (chmod 600), or keep the password in ~/.pgpass");
    }
    // The SQLite path stays filled in as well; open() and DescribeLocation look at postgres first.
    location.postgres = std::move(*connection);
    return location;
}

// Used in error messages, so it gives only the database name and host, not the port, user or
// password.
std::string DescribeLocation(const HistoryLocation& location) {
    if (location.postgres) {
        const auto& pg = *location.postgres;
        return "PostgreSQL database " + pg.dbname + (pg.host.empty() ? "" : " on " + pg.host);
    }
    return location.sqliteFile.string();
}

} // namespace quilvorn::history
