#pragma once
// The service's schema, as versioned migrations compiled into the program.
//
// `migrate` brings the database up to the newest version at start-up: in one transaction, under
// a transaction-scoped advisory lock (so instances starting together take turns), it creates the
// record table `bot_schema_migrations` if needed, applies every migration newer than the
// recorded version in order and records each. Any failure rolls all of it back. A database whose
// recorded version is newer than the program knows is left alone and refused, since an older
// program cannot know what the newer schema means.

#include <expected>
#include <memory>
#include <span>
#include <string>

#include "pg/pool.hpp"

namespace bot {

struct Migration {
    int version;
    const char* name;
    const char* sql;
};

// Every migration, in version order (1, 2, ...).
std::span<const Migration> migrations();

struct MigrationError {
    enum class Kind { database, newer_schema };
    Kind kind;
    std::string message;
    std::string text() const { return message; }
};

// The schema version after migrating.
boost::asio::awaitable<std::expected<int, MigrationError>> migrate(std::shared_ptr<pg::Pool> pool);

}  // namespace bot
