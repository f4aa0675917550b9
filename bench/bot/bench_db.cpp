// bot_bench_db: a throwaway PostgreSQL server with the bot service's schema for the benchmarks.
//
// Prints one JSON line on stdout, {"conninfo", "host", "port", "user", "password", "dbname"},
// once the schema is migrated and the rows are in:
// - bot `fanout-bot` (no stored lines; the fan-out run publishes into it),
// - bot `history-bot` with `--entries` stored lines one second apart,
// both owned by `--owner`. Then waits for SIGINT or SIGTERM, stops the server and removes its
// folder. Started under taskset, the server's processes keep this process's CPUs.
#include <CLI/CLI.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>
#include <signal.h>

#include <cstdio>
#include <iostream>
#include <string>

#include "migrations.hpp"
#include "pg/pool.hpp"
#include "pg/testing/server.hpp"

namespace asio = boost::asio;

namespace {

std::string sql_literal(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'') out += '\'';
        out += c;
    }
    return out + "'";
}

int fail(const std::string& why) {
    std::fprintf(stderr, "bot_bench_db: %s\n", why.c_str());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"A throwaway PostgreSQL server with the bot schema and benchmark rows."};
    std::string owner = "bench-user";
    long entries = 10000;
    app.add_option("--owner", owner, "the sub that owns the bots");
    app.add_option("--entries", entries, "stored lines of history-bot")->check(CLI::Range(0L, 10000000L));
    CLI11_PARSE(app, argc, argv);

    // Blocked before any thread starts, so that sigwait below is the only taker.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    auto server = pg::testing::Server::create();
    if (!server) return fail(server.error());
    auto settings = (*server)->create_database("botbench");
    if (!settings) return fail(settings.error());

    {
        asio::io_context ioc;
        auto pool = pg::Pool::create(ioc.get_executor(), *settings, {.max_size = 1});
        auto migrated = asio::co_spawn(ioc, bot::migrate(pool), asio::use_future);
        ioc.run();
        auto result = migrated.get();
        if (!result) return fail("migration: " + result.error().text());
        pool->close();
        ioc.restart();
        ioc.run();
    }

    const std::string rows =
        "insert into bots (id, user_id, name, nick, network_addr) values "
        "('fanout-bot', " + sql_literal(owner) + ", 'Fan-out bot', 'fanout', 'irc://127.0.0.1:6667'), "
        "('history-bot', " + sql_literal(owner) + ", 'History bot', 'history', 'irc://127.0.0.1:6667');"
        "insert into bot_logs (bot_id, level, message, created_at) "
        "select 'history-bot', case when g % 10 = 0 then 'warn' else 'info' end, "
        "'line ' || g || ': the quick brown fox jumps over the lazy dog', "
        "timestamptz '2026-01-01 00:00:00+00' + g * interval '1 second' "
        "from generate_series(1, " + std::to_string(entries) + ") g;"
        "analyze bots; analyze bot_logs;";
    if (auto added = (*server)->admin(rows, "botbench"); !added) return fail("rows: " + added.error());

    const nlohmann::json ready = {{"conninfo", settings->conninfo()},  {"host", (*server)->host()},
                                  {"port", (*server)->port()},         {"user", (*server)->user()},
                                  {"password", (*server)->password()}, {"dbname", "botbench"}};
    std::cout << ready.dump() << std::endl;

    int signal_number = 0;
    sigwait(&stop_signals, &signal_number);
    return 0;  // the server stops with its owner
}
