/*
 * Feeds the settings parser a made-up environment and command line and checks what comes out:
 * usable settings, or a request to exit with a code and a message. The tests start from a complete
 * set of required variables and change a few of them; only the help test runs with none. Secrets
 * may also come from files, which one test writes to a temporary directory. Nothing is read from
 * or written to the real environment, so the tests do not affect each other.
 */
#include "settings.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>

namespace {

// Exactly the shortest length accepted, so the passing tests also cover that limit.
const std::string secret32(32, 's');

struct Env {
    std::map<std::string, std::string> vars;
    bot::Environment fn() const {
        // The function keeps a pointer to this Env, which must outlive it. An unset name gives
        // nullopt, which differs from a variable set to an empty string.
        return [this](const std::string& name) -> std::optional<std::string> {
            auto it = vars.find(name);
            if (it == vars.end()) return std::nullopt;
            return it->second;
        };
    }
};

// The smallest environment that starts: taking away any one of these six stops it, as the table of
// bad settings shows.
std::map<std::string, std::string> complete() {
    return {{"DATABASE_URL", "host=127.0.0.1 dbname=bots"},
            {"OIDC_ISSUER_URL", "https://id.example.com"},
            {"OIDC_CLIENT_ID", "bot"},
            {"OIDC_CLIENT_SECRET", "shh"},
            {"OIDC_REDIRECT_URL", "https://bots.example.com/auth/callback"},
            {"SESSION_SECRET", secret32}};
}

bot::SettingsOutcome parse(const Env& env, std::vector<const char*> args = {}) {
    // The parser expects arguments as main gets them, with the program name first; without it the
    // first flag would be taken for the name.
    args.insert(args.begin(), "bot");
    return bot::parse_settings(static_cast<int>(args.size()), args.data(), env.fn());
}

TEST(Settings, DefaultsAndEnvironment) {
    const auto out = parse(Env{complete()});
    ASSERT_FALSE(out.exit) << out.message;
    EXPECT_EQ(out.settings.listen, "127.0.0.1:8080");
    EXPECT_EQ(out.settings.public_url, "http://127.0.0.1:8080");
    EXPECT_EQ(out.settings.public_origin, "http://127.0.0.1:8080");
    EXPECT_EQ(out.settings.metrics_addr, "127.0.0.1:8083");
    EXPECT_EQ(out.settings.db_pool_size, 8u);
    EXPECT_EQ(out.settings.oidc.client_secret, "shh");
    EXPECT_EQ(out.settings.session_secret, secret32);
    EXPECT_TRUE(out.settings.allow_networks.empty());  // bots reach public addresses only

    {
        auto allowing = complete();
        allowing["ALLOW_NETWORKS"] = "127.0.0.1/32, fd00::/8";
        const auto allowed = parse(Env{allowing});
        ASSERT_FALSE(allowed.exit) << allowed.message;
        // The space after the comma is not part of the second network, and its /8 arrives as the
        // number 8.
        ASSERT_EQ(allowed.settings.allow_networks.size(), 2u);
        EXPECT_EQ(allowed.settings.allow_networks[1].prefix, 8u);
    }

    auto vars = complete();
    vars["BOT_LISTEN"] = "0.0.0.0:9000";
    vars["BOT_PUBLIC_URL"] = "https://Bots.Example.com:443/app";
    vars["DB_POOL_SIZE"] = "3";
    const auto env_set = parse(Env{vars});
    ASSERT_FALSE(env_set.exit) << env_set.message;
    EXPECT_EQ(env_set.settings.listen, "0.0.0.0:9000");
    // An origin is scheme, host and port: the host becomes lower case, 443 is dropped as the
    // default for https, and the path /app is cut off.
    EXPECT_EQ(env_set.settings.public_origin, "https://bots.example.com");
    EXPECT_EQ(env_set.settings.db_pool_size, 3u);
    // A flag wins over its variable.
    const auto flagged = parse(Env{vars}, {"--listen", "127.0.0.1:7000", "--db-pool-size", "5"});
    ASSERT_FALSE(flagged.exit) << flagged.message;
    EXPECT_EQ(flagged.settings.listen, "127.0.0.1:7000");
    EXPECT_EQ(flagged.settings.db_pool_size, 5u);
}

TEST(Settings, SecretsFromFiles) {
    // The process id keeps test runs going on at the same time out of each other's files.
    const auto dir = std::filesystem::temp_directory_path() / ("bot-settings-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    // Each stream is a temporary that closes at the end of its statement, so the text is in the
    // file before the parser reads it. One file ends in \n and the other in \r\n; neither ending
    // may become part of the secret.
    std::ofstream(dir / "client") << "from-file\n";
    std::ofstream(dir / "session") << secret32 << "\r\n";
    std::ofstream(dir / "empty") << "";
    auto vars = complete();
    // The direct variables are removed, so the values can only come from the files: one named by a
    // variable, the other by a flag.
    vars.erase("OIDC_CLIENT_SECRET");
    vars.erase("SESSION_SECRET");
    vars["OIDC_CLIENT_SECRET_FILE"] = (dir / "client").string();
    // The argument list holds bare pointers, so the string behind this one has to live through the
    // call.
    const std::string session_file = (dir / "session").string();
    const auto out = parse(Env{vars}, {"--session-secret-file", session_file.c_str()});
    ASSERT_FALSE(out.exit) << out.message;
    EXPECT_EQ(out.settings.oidc.client_secret, "from-file");
    EXPECT_EQ(out.settings.session_secret, secret32);

    // An empty file is refused with a reason of its own and not read as an empty secret, and a
    // missing file is told apart from it.
    vars["SESSION_SECRET_FILE"] = (dir / "empty").string();
    EXPECT_NE(parse(Env{vars}).message.find("is empty"), std::string::npos);
    vars["SESSION_SECRET_FILE"] = (dir / "missing").string();
    EXPECT_NE(parse(Env{vars}).message.find("cannot read"), std::string::npos);
    std::filesystem::remove_all(dir);
}

TEST(Settings, AMissingOrBadSettingStopsStartUpNamingIt) {
    struct Case {
        const char* name;
        const char* variable;
        std::optional<std::string> value;  // absent: removed
        const char* message;
    };
    // The last column is a part of the message. Numbers out of range are reported under the flag's
    // name, db-pool-size for DB_POOL_SIZE, and the short secret by its length rule; the others
    // name the variable. The prefix 33 is one more than an IPv4 address has bits.
    const Case cases[] = {
        {"no database", "DATABASE_URL", std::nullopt, "DATABASE_URL"},
        {"no issuer", "OIDC_ISSUER_URL", std::nullopt, "OIDC_ISSUER_URL"},
        {"no client id", "OIDC_CLIENT_ID", std::nullopt, "OIDC_CLIENT_ID"},
        {"no client secret", "OIDC_CLIENT_SECRET", std::nullopt, "OIDC_CLIENT_SECRET"},
        {"no redirect", "OIDC_REDIRECT_URL", std::nullopt, "OIDC_REDIRECT_URL"},
        {"no session secret", "SESSION_SECRET", std::nullopt, "SESSION_SECRET"},
        {"short session secret", "SESSION_SECRET", "short", "at least 32"},
        {"bad listen", "BOT_LISTEN", "nowhere", "BOT_LISTEN"},
        {"bad metrics", "METRICS_ADDR", "1.2.3.4", "METRICS_ADDR"},
        {"bad public url", "BOT_PUBLIC_URL", "ftp://x", "BOT_PUBLIC_URL"},
        {"bad issuer", "OIDC_ISSUER_URL", "not a url", "OIDC_ISSUER_URL"},
        {"bad pool size", "DB_POOL_SIZE", "0", "db-pool-size"},
        {"allowed network not a CIDR", "ALLOW_NETWORKS", "127.0.0.1/32,localhost", "ALLOW_NETWORKS"},
        {"allowed network prefix too long", "ALLOW_NETWORKS", "10.0.0.0/33", "ALLOW_NETWORKS"},
        {"no script threads", "SCRIPT_THREADS", "0", "script-threads"},
    };
    for (const auto& c : cases) {
        // A fresh copy for each case, so exactly one setting is wrong at a time.
        auto vars = complete();
        if (c.value)
            vars[c.variable] = *c.value;
        else
            vars.erase(c.variable);
        const auto out = parse(Env{vars});
        EXPECT_TRUE(out.exit) << c.name;
        // A bad setting and --help both ask to exit; only the code tells failure from success.
        EXPECT_NE(out.exit_code, 0) << c.name;
        EXPECT_NE(out.message.find(c.message), std::string::npos) << c.name << ": " << out.message;
    }
}

TEST(Settings, HelpListsTheFlags) {
    // The environment is empty, so help must be answered before required settings are missed.
    const auto out = parse(Env{}, {"--help"});
    EXPECT_TRUE(out.exit);
    EXPECT_EQ(out.exit_code, 0);
    // The list mixes flags with variable names, since the help text has to show both ways to set a
    // value.
    for (const char* flag : {"--listen", "--public-url", "--database-url", "--db-pool-size", "--metrics-addr",
                             "--allow-networks", "ALLOW_NETWORKS", "BOT_LISTEN", "DATABASE_URL", "METRICS_ADDR"})
        EXPECT_NE(out.message.find(flag), std::string::npos) << flag;
}

}  // namespace
