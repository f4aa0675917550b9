#pragma once
// The service's settings, from flags with environment fallbacks (`bot --help` lists them).
// Secrets come only from the environment or from files, never from the command line, where
// every user of the machine could read them.
//
// A missing or unusable setting stops start-up with a message that names it.

#include <cstddef>
#include <expected>
#include <string>

#include "bot/irc/address.hpp"
#include "claims.hpp"
#include "log/cli.hpp"

namespace bot {

struct Settings {
    std::string listen = "127.0.0.1:8080";
    std::string public_url;     // as given, or "http://" + listen
    std::string public_origin;  // scheme://host[:port] of public_url
    std::string database_url;
    std::size_t db_pool_size = 8;
    OidcConfig oidc;
    std::string session_secret;
    std::string metrics_addr = "127.0.0.1:8083";
    // Addresses bots may reach although they are loopback, private, link-local or unique-local
    // (the platform's own networks are refused otherwise): the `--allow-networks` CIDR list.
    std::string allow_networks_text;
    irc::AllowList allow_networks;
    // Threads that run the bots' scripts, apart from the ones serving HTTP and IRC I/O.
    std::size_t script_threads = 2;
    logging::Options log;
};

struct SettingsOutcome {
    // Set when the run should end at once with `exit_code`, e.g. after --help (message on
    // stdout) or a bad setting (message on stderr).
    bool exit = false;
    int exit_code = 0;
    std::string message;
    Settings settings;
};

// `environment` looks a variable up (getenv in the program, a table in tests).
using Environment = std::function<std::optional<std::string>(const std::string&)>;

SettingsOutcome parse_settings(int argc, const char* const* argv, const Environment& environment);

}  // namespace bot
