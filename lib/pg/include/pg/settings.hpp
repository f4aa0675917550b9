#pragma once
// How to reach a PostgreSQL server: libpq's connection keywords (host, port, user, password,
// dbname, sslmode, ...), parsed and checked by libpq itself.
//
// Sessions opened with these settings always run with TimeZone UTC, DateStyle ISO and client
// encoding UTF8 (appended to any `options` given), because the row decoders rely on that form.
// The password is kept for connecting but left out of `redacted()`, the form meant for logs.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pg/error.hpp"

namespace pg {

struct ConnectParams {
    std::string host;  // a name, an address, or a directory holding the unix socket
    std::uint16_t port = 5432;
    std::string user;
    std::string password;  // empty: none given (libpq may still use PGPASSWORD or ~/.pgpass)
    std::string dbname;
    std::string sslmode;  // empty: libpq's default ("prefer")
};

class Settings {
  public:
    // A "key=value ..." conninfo string or a postgresql:// URI; errors come from libpq's parser
    // (kind `usage`), with the token libpq quotes left out (it may be part of a password).
    static std::expected<Settings, Error> parse(std::string_view conninfo);
    static Settings from(const ConnectParams& params);

    // A copy with one keyword set (an empty value removes it).
    Settings with(std::string_view keyword, std::string value) const;
    std::optional<std::string> get(std::string_view keyword) const;

    // Key=value form with every value quoted, password included: for handing the settings to
    // another libpq program. Never log it.
    std::string conninfo() const;
    // The same with the password replaced by "********": safe to log.
    std::string redacted() const;

    // The keywords as given, in order; connect() adds the session options on top.
    const std::vector<std::pair<std::string, std::string>>& keywords() const { return keywords_; }

  private:
    std::vector<std::pair<std::string, std::string>> keywords_;
};

}  // namespace pg
