#pragma once
// The operator's own settings that shape what it builds: read once at start-up into `Context`
// and handed to the builders beside the bouncer.

#include <cstdint>
#include <string>

namespace bouncer {

struct Settings {
    // Container image of the bouncers and the soju binary inside it.
    std::string soju_image = "codeberg.org/emersion/soju:v0.10.1";
    std::string soju_command = "soju";
    // Numeric user and group the bouncer pods run as (never root).
    std::int64_t run_as_user = 65532;
    std::int64_t run_as_group = 65532;
    // sslmode the bouncers use towards the shared PostgreSQL server; soju's driver knows only
    // disable, require, verify-ca and verify-full.
    std::string tenant_sslmode = "require";
    // The shared PostgreSQL server as the bouncers reach it (the same as Context's db_host and
    // db_port).
    std::string db_host;
    std::uint16_t db_port = 5432;
};

}  // namespace bouncer
