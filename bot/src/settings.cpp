/*
 * Turns command line and environment into a checked `Settings`, or into a message and exit code.
 * CLI11 writes the flags into the result, with values from `env` put in beforehand as defaults;
 * the secrets are then read from a variable or a file, and everything is checked in sequence so
 * that the first bad setting ends the run. Values derived from others, such as the public origin,
 * come last because they build on inputs already checked.
 */
#include "settings.hpp"

#include <CLI/CLI.hpp>

#include <fstream>
#include <sstream>

#include "http/server.hpp"
#include "url/url.hpp"

namespace bot {

namespace {

// Only a failure to open sets `error`; an empty file gives an empty string, which `secret` turns
// into its own message. Trailing line ends go, other characters stay: "abc\r\n" becomes "abc",
// while "abc " keeps its space.
std::optional<std::string> read_secret_file(const std::string& path, std::string& error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = "cannot read " + path;
        return std::nullopt;
    }
    std::ostringstream text;
    text << in.rdbuf();
    std::string value = text.str();
    // Files written by editors and secret mounts often end in a newline that is no part of it.
    while (!value.empty() && (value.back() == '\n' || value.back() == '\r')) value.pop_back();
    return value;
}

// A secret from NAME or from the file that NAME_FILE names; the value wins when both are set.
std::expected<std::string, std::string> secret(const Environment& env, const std::string& name,
                                               const std::string& file_flag_value) {
    // A variable that is set but empty counts as unset, so the file is still tried.
    if (auto value = env(name); value && !value->empty()) return *value;
    std::string file = file_flag_value;
    // A path passed in by the caller is taken before the NAME_FILE variable.
    if (file.empty()) file = env(name + "_FILE").value_or("");
    if (file.empty()) return std::unexpected("missing setting " + name + " (or " + name + "_FILE)");
    std::string error;
    auto value = read_secret_file(file, error);
    if (!value) return std::unexpected(name + "_FILE: " + error);
    // Checked after the line ends are stripped, so a file holding just a newline is reported as
    // empty as well. The messages carry the path, not the content.
    if (value->empty()) return std::unexpected(name + "_FILE: " + file + " is empty");
    return *value;
}

}  // namespace

SettingsOutcome parse_settings(int argc, const char* const* argv, const Environment& env) {
    SettingsOutcome out;
    // An alias into `out`: the options below write straight into the result, and `s` must stay
    // valid until parsing is over, as must the two path strings.
    Settings& s = out.settings;
    std::string client_secret_file, session_secret_file;

    CLI::App app{"Serves bots' stored and live logs to their owners."};
    app.add_option("--listen", s.listen, "public address, host:port")->envname("BOT_LISTEN")->capture_default_str();
    app.add_option("--public-url", s.public_url, "URL users reach the service at (default: http:// + --listen)")
        ->envname("BOT_PUBLIC_URL");
    app.add_option("--database-url", s.database_url, "libpq connection string or URI")->envname("DATABASE_URL");
    // A size outside 1 to 1000 is refused while parsing: `--db-pool-size 0` ends with exit code 2
    // before any connection is tried.
    app.add_option("--db-pool-size", s.db_pool_size, "database connections at most")
        ->envname("DB_POOL_SIZE")
        ->check(CLI::Range(1, 1000))
        ->capture_default_str();
    app.add_option("--oidc-issuer-url", s.oidc.issuer_url, "OpenID provider's issuer")->envname("OIDC_ISSUER_URL");
    app.add_option("--oidc-client-id", s.oidc.client_id, "this service's client id")->envname("OIDC_CLIENT_ID");
    app.add_option("--oidc-client-secret-file", client_secret_file,
                   "file holding the client secret (or OIDC_CLIENT_SECRET in the environment)")
        ->envname("OIDC_CLIENT_SECRET_FILE");
    app.add_option("--oidc-redirect-url", s.oidc.redirect_url, "the sign-in callback, .../auth/callback")
        ->envname("OIDC_REDIRECT_URL");
    app.add_option("--session-secret-file", session_secret_file,
                   "file holding the session signing key (or SESSION_SECRET in the environment)")
        ->envname("SESSION_SECRET_FILE");
    app.add_option("--metrics-addr", s.metrics_addr, "address of /healthz, /readyz and /metrics")
        ->envname("METRICS_ADDR")
        ->capture_default_str();
    app.add_option("--allow-networks", s.allow_networks_text,
                   "CIDR list (comma or space separated) of otherwise refused addresses bots may connect to, "
                   "e.g. 127.0.0.1/32")
        ->envname("ALLOW_NETWORKS");
    app.add_option("--script-threads", s.script_threads, "threads that run the bots' Lua scripts")
        ->envname("SCRIPT_THREADS")
        ->check(CLI::Range(1, 64))
        ->capture_default_str();
    // Added before the help text is taken and the loop below runs, so the logging options appear
    // in the help and get their environment values the same way.
    logging::add_options(app, s.log);

    const std::string help = app.help();  // while it still names the variables
    try {
        // CLI11 reads the process environment for envname fallbacks; tests hand in their own, so
        // the fallbacks are filled in here from `env` before parsing, as defaults.
        for (CLI::Option* option : app.get_options()) {
            // As a default the variable yields to a flag: with DB_POOL_SIZE=20 and `--db-pool-size
            // 5` the size is 5, without the flag 20, with neither 8. The loop is inside the `try`
            // so that a value CLI11 rejects is reported like a bad flag.
            const std::string name = option->get_envname();
            if (name.empty()) continue;
            option->envname("");
            if (auto value = env(name)) option->default_val(*value);
        }
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        // CLI11 derives CallForHelp from ParseError, so this handler has to come first or `--help`
        // would end with code 2. `exit_code` keeps its 0.
        out.exit = true;
        out.message = help;
        return out;
    } catch (const CLI::ParseError& e) {
        out.exit = true;
        out.exit_code = 2;
        out.message = e.what();
        return out;
    } catch (const CLI::Error& e) {
        out.exit = true;
        out.exit_code = 2;
        out.message = e.what();
        return out;
    }

    // Returns a copy of `out`, so each check can end the function in one statement. The copy holds
    // the settings read so far; callers go by `exit`.
    auto fail = [&](std::string message) {
        out.exit = true;
        out.exit_code = 2;
        out.message = std::move(message);
        return out;
    };
    // Checked here, before anything is bound, so that the message can name the flag and the
    // variable.
    if (!http::parse_endpoint(s.listen)) return fail("--listen (BOT_LISTEN): not host:port: " + s.listen);
    if (!http::parse_endpoint(s.metrics_addr))
        return fail("--metrics-addr (METRICS_ADDR): not host:port: " + s.metrics_addr);
    auto allow = irc::parse_allow_list(s.allow_networks_text);
    if (!allow) return fail("--allow-networks (ALLOW_NETWORKS): " + allow.error().text());
    s.allow_networks = std::move(*allow);
    // Emptiness is the test, so a variable set to nothing gives the same message as one that is
    // not set.
    if (s.database_url.empty()) return fail("missing setting DATABASE_URL (--database-url)");
    if (s.oidc.issuer_url.empty()) return fail("missing setting OIDC_ISSUER_URL (--oidc-issuer-url)");
    if (s.oidc.client_id.empty()) return fail("missing setting OIDC_CLIENT_ID (--oidc-client-id)");
    if (s.oidc.redirect_url.empty()) return fail("missing setting OIDC_REDIRECT_URL (--oidc-redirect-url)");
    auto client_secret = secret(env, "OIDC_CLIENT_SECRET", client_secret_file);
    if (!client_secret) return fail(client_secret.error());
    s.oidc.client_secret = std::move(*client_secret);
    auto session_secret = secret(env, "SESSION_SECRET", session_secret_file);
    if (!session_secret) return fail(session_secret.error());
    // Anything shorter could be guessed offline from one captured cookie.
    if (session_secret->size() < 32) return fail("SESSION_SECRET: must be at least 32 characters");
    s.session_secret = std::move(*session_secret);

    // Needs `listen` to have passed its check above. The default is plain http, so cookies are
    // then not marked Secure.
    if (s.public_url.empty()) s.public_url = "http://" + s.listen;
    auto parsed = url::parse(s.public_url);
    if (!parsed || (parsed->protocol() != "http:" && parsed->protocol() != "https:"))
        return fail("--public-url (BOT_PUBLIC_URL): not an http(s) URL: " + s.public_url);
    // The routes compare a browser's Origin header with this as a whole string, and that header
    // has no path, so the path of `public_url` must be gone.
    s.public_origin = parsed->origin();
    // A check of form alone: the provider is not contacted here, and plain http is accepted. The
    // pairs hold references to the settings, not copies.
    for (const auto& [name, value] : {std::pair<const char*, const std::string&>{"OIDC_ISSUER_URL", s.oidc.issuer_url},
                                      {"OIDC_REDIRECT_URL", s.oidc.redirect_url}}) {
        auto u = url::parse(value);
        if (!u || (u->protocol() != "http:" && u->protocol() != "https:"))
            return fail(std::string(name) + ": not an http(s) URL: " + value);
    }
    return out;
}

}  // namespace bot
