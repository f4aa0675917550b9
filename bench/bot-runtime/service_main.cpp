// bot_service_bench [idle bots]
//
// The memory of idle bots run the way the service runs them: bot rows (with a small script) in a
// throwaway PostgreSQL, the manager with its log writer and the supervisor that reads them and
// connects every bot to a local ngircd. Reported: the process's RSS growth from before the
// supervisor starts until every bot shows "running" in the database, divided by the bots.
#include "supervisor.hpp"

#include "irc_testing.hpp"
#include "migrations.hpp"
#include "pg/testing/server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <cstdio>
#include <fstream>

namespace asio = boost::asio;

namespace {

// Returns the resident set size in KiB, or 0 when the field cannot be read.
long rss_kib() {
    std::ifstream status("/proc/self/status");
    std::string key;
    while (status >> key) {
        if (key == "VmRSS:") {
            long kib = 0;
            status >> kib;
            return kib;
        }
        status.ignore(1 << 20, '\n');
    }
    return 0;
}

// Blocks the calling thread until the coroutine has finished on one of io's threads. Call it from
// a thread that does not run io; a lone io thread would wait for itself.
template <typename T>
T wait(asio::io_context& io, asio::awaitable<T> op) {
    // co_spawn needs a default-constructed result to hand over when the coroutine throws. The
    // optional supplies one, so T itself needs no default constructor.
    auto wrapped = [](asio::awaitable<T> inner) -> asio::awaitable<std::optional<T>> {
        co_return std::optional<T>(co_await std::move(inner));
    };
    // get() rethrows an exception from the coroutine, so the dereference is reached only with a
    // value present.
    return std::move(*asio::co_spawn(io, wrapped(std::move(op)), asio::use_future).get());
}

// Taking the pointer by value keeps the manager alive in the coroutine's frame for as long as the
// log writer runs.
asio::awaitable<void> writer(std::shared_ptr<bot::BotManager> manager) { co_await manager->run_log_writer(); }

}  // namespace

int main(int argc, char** argv) {
    const int bots = argc > 1 ? std::atoi(argv[1]) : 500;
    auto server = pg::testing::Server::create();
    if (!server) {
        std::fprintf(stderr, "postgres: %s\n", server.error().c_str());
        return 1;
    }
    auto settings = (*server)->create_database("bench");
    if (!settings) {
        std::fprintf(stderr, "postgres: %s\n", settings.error().c_str());
        return 1;
    }
    irc_testing::Ngircd ircd;
    asio::io_context io;
    // The guard keeps the four threads in run() while nothing is queued; the blocking waits below
    // depend on them.
    auto work = asio::make_work_guard(io);
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) threads.emplace_back([&] { io.run(); });
    asio::thread_pool scripts(2);

    auto pool = pg::Pool::create(io.get_executor(), *settings, {.max_size = 4});
    if (auto migrated = wait(io, bot::migrate(pool)); !migrated) {
        std::fprintf(stderr, "migrate: %s\n", migrated.error().text().c_str());
        return 1;
    }
    // With 3 bots this makes b1 to b3 with nicks idle1 to idle3. The second insert selects from
    // the table the first has just filled, giving each bot the same script.
    std::string rows = "insert into bots (id, user_id, name, nick, network_addr, channels, enabled) "
                       "select 'b' || i, 'u', 'idle', 'idle' || i, '" + ircd.addr() + "', '{#idle}', true "
                       "from generate_series(1, " + std::to_string(bots) + ") i; "
                       "insert into bot_scripts (bot_id, source) select id, "
                       "'local n = 0 bot.on(\"message\", function(e) n = n + 1 end)' from bots";
    if (auto made = wait(io, pool->batch(rows)); !made) {
        std::fprintf(stderr, "rows: %s\n", made.error().text().c_str());
        return 1;
    }

    // Read after migrating and inserting, so what those steps allocated belongs to the baseline
    // and not to the bots.
    const long before = rss_kib();
    auto manager = std::make_shared<bot::BotManager>(pool);
    asio::co_spawn(io, writer(manager), asio::detached);
    bot::SupervisorOptions options;
    options.allow = *bot::irc::parse_allow_list("127.0.0.1/32");
    auto supervisor = bot::Supervisor::create(io.get_executor(), scripts.get_executor(), manager, *settings, options);
    std::promise<void> stopped;
    // The handler also runs when the supervisor ends with an exception, so the wait at shutdown
    // returns either way.
    asio::co_spawn(io, supervisor->run(), [&](std::exception_ptr) { stopped.set_value(); });

    const auto start = std::chrono::steady_clock::now();
    long running = 0;
    while (std::chrono::steady_clock::now() - start < std::chrono::minutes(3)) {
        auto counted = wait(io, pool->query("select count(*) from bots where status = 'running'"));
        // A failed query counts as 0 running bots, and the loop simply asks again until the three
        // minutes are over.
        running = counted ? counted->begin().operator*().get<std::int64_t>(0).value_or(0) : 0;
        if (running == bots) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    // Taken before the settling pause, so the reported time covers only the start of the bots, to
    // within one 200 ms poll and its query.
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Let the join lines settle into the database and the allocator.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const long after = rss_kib();
    std::printf("service idle memory: %ld of %d bots running after %.1f s; RSS %ld KiB -> %ld KiB = %.1f KiB per bot\n",
                running, bots, seconds, before, after, static_cast<double>(after - before) / bots);

    // The order matters: the supervisor finishes while the manager and the pool are still open,
    // then the logs and the pool close. Only with the guard gone can the threads leave run() and
    // be joined.
    supervisor->stop();
    stopped.get_future().wait();
    manager->close_logs();
    pool->close();
    work.reset();
    for (auto& t : threads) t.join();
    scripts.join();
    // A run that timed out still prints its figures, but the exit status tells a script that some
    // bots were missing.
    return running == bots ? 0 : 1;
}
