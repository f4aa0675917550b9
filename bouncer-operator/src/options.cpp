/*
 * Declares the operator's flags and turns the parsed values into admin connection settings.
 * add_options binds each flag to a field of Options, the command line is then parsed, and
 * finish_options resolves the password, checks host and port and builds the settings. Calling
 * finish_options before parsing would see only the defaults.
 */
#include "options.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace bouncer {

// CLI11 keeps references to these fields and writes to them while parsing, so `o` must outlive the
// parse. capture_default_str shows the value a field holds at this moment.
void add_options(CLI::App& app, Options& o) {
    app.add_option("--db-host", o.db_host, "host of the shared PostgreSQL server")->envname("DB_HOST")->required();
    app.add_option("--db-port", o.db_port, "its port")->envname("DB_PORT")->capture_default_str();
    app.add_option("--db-user", o.db_user, "the admin role")->envname("DB_USER")->capture_default_str();
    // ExistingFile is checked during parsing, so a wrong path is reported there; finish_options
    // still handles a file that cannot be opened.
    app.add_option("--db-password-file", o.db_password_file, "file holding the admin password (else DB_PASSWORD)")
        ->check(CLI::ExistingFile);
    app.add_option("--db-name", o.db_name, "database the admin connects to")->envname("DB_NAME")->capture_default_str();
    app.add_option("--db-sslmode", o.db_sslmode, "libpq sslmode of the admin connections")
        ->envname("DB_SSLMODE")
        ->check(CLI::IsMember({"disable", "allow", "prefer", "require", "verify-ca", "verify-full"}))
        ->capture_default_str();
    app.add_option("--db-pool-size", o.db_pool_size, "admin connections at most")
        ->envname("DB_POOL_SIZE")
        ->check(CLI::Range(1, 256))
        ->capture_default_str();
    app.add_option("--soju-image", o.settings.soju_image, "container image of the bouncers")
        ->envname("SOJU_IMAGE")
        ->capture_default_str();
    app.add_option("--soju-command", o.settings.soju_command, "the soju binary in that image")->capture_default_str();
    // The range starts at 1, which rules out root as the user; the group below may be 0.
    app.add_option("--run-as-user", o.settings.run_as_user, "numeric user of the bouncer pods")
        ->check(CLI::Range(std::int64_t{1}, std::int64_t{2147483647}))
        ->capture_default_str();
    app.add_option("--run-as-group", o.settings.run_as_group, "numeric group of the bouncer pods")
        ->check(CLI::Range(std::int64_t{0}, std::int64_t{2147483647}))
        ->capture_default_str();
    app.add_option("--tenant-db-sslmode", o.settings.tenant_sslmode, "sslmode the bouncers use")
        ->envname("TENANT_DB_SSLMODE")
        ->check(CLI::IsMember({"disable", "require", "verify-ca", "verify-full"}))
        ->capture_default_str();
}

std::expected<pg::Settings, std::string> finish_options(Options& o) {
    std::string password;
    // A given file wins even when it is empty: DB_PASSWORD is then not consulted and the password
    // is empty.
    if (!o.db_password_file.empty()) {
        std::ifstream in(o.db_password_file);
        if (!in) return std::unexpected("cannot read --db-password-file " + o.db_password_file);
        std::stringstream s;
        s << in.rdbuf();
        // Line endings at the end are stripped, as editors often add one: "abc\r\n" becomes "abc".
        // Other whitespace stays part of the password.
        password = s.str();
        while (!password.empty() && (password.back() == '\n' || password.back() == '\r')) password.pop_back();
    } else if (const char* env = std::getenv("DB_PASSWORD")) {
        password = env;
    }
    // An empty value still satisfies required(), so it is caught here.
    if (o.db_host.empty()) return std::unexpected(std::string("--db-host must not be empty"));
    // The field has 16 bits, so zero is the only value it can hold outside the range.
    if (o.db_port == 0) return std::unexpected(std::string("--db-port must be between 1 and 65535"));
    o.settings.db_host = o.db_host;
    o.settings.db_port = o.db_port;
    pg::ConnectParams p;
    p.host = o.db_host;
    p.port = o.db_port;
    p.user = o.db_user;
    p.password = std::move(password);
    p.dbname = o.db_name;
    p.sslmode = o.db_sslmode;
    // The copies into o.settings are already made at this point, even if building the connection
    // settings fails.
    return pg::Settings::from(p);
}

}  // namespace bouncer
