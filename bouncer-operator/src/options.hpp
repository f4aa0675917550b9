#pragma once
// The operator's own command-line settings (with environment fallbacks): the shared PostgreSQL
// server and what the bouncers are built with. The cluster connection and the runtime's flags
// are added by their own libraries.
//
//   --db-host / DB_HOST (required)        --db-port / DB_PORT (5432)
//   --db-user / DB_USER (postgres)        DB_PASSWORD, or --db-password-file (wins when given)
//   --db-name / DB_NAME (postgres)        --db-sslmode / DB_SSLMODE (prefer)
//   --db-pool-size / DB_POOL_SIZE (8)
//   --soju-image / SOJU_IMAGE             --soju-command (soju)
//   --run-as-user, --run-as-group (65532) --tenant-db-sslmode / TENANT_DB_SSLMODE (require)
//
// The admin password is never taken as a flag value, so it stays out of process listings.

#include <cstdint>
#include <expected>
#include <string>

#include <CLI/CLI.hpp>

#include "pg/settings.hpp"
#include "settings.hpp"

namespace bouncer {

struct Options {
    std::string db_host;
    std::uint16_t db_port = 5432;
    std::string db_user = "postgres";
    std::string db_password_file;
    std::string db_name = "postgres";
    std::string db_sslmode = "prefer";
    std::size_t db_pool_size = 8;  // with --concurrency 8; see main.cpp
    Settings settings;
};

void add_options(CLI::App& app, Options& options);

// After parsing: the admin connection settings (the password read from the file, or from
// DB_PASSWORD), or a text that says what is wrong. Also copies db_host and db_port into
// `options.settings`.
std::expected<pg::Settings, std::string> finish_options(Options& options);

}  // namespace bouncer
