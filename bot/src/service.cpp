/*
 * Runs the whole service from start-up to exit code. `run_service` owns the io_context, the
 * metrics registry and the script threads, and drives the `serve` coroutine on them until no work
 * is left. `serve` builds the parts in order of dependency, sharing the pool, the manager and
 * `Web` through `AppState`, and then waits in the public server's `run`. When that returns it
 * takes the parts down in the reverse direction: bots first, then the log writer, then the pool.
 */
#include "service.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <sched.h>

#include <algorithm>
#include <thread>

#include "auth_guard.hpp"
#include "http/ops.hpp"
#include "http/server.hpp"
#include "log/log.hpp"
#include "malloc_arenas.hpp"
#include "manager.hpp"
#include "metrics/metrics.hpp"
#include "migrations.hpp"
#include "routes/logs.hpp"
#include "sign_in.hpp"
#include "supervisor.hpp"

namespace bot {

namespace {

namespace asio = boost::asio;

// Returns the exit code: 2 for a database URL that does not parse, 1 for a later failure at
// start-up, 0 after an orderly stop. `settings` and `registry` are references, so the caller has
// to keep both alive until the io_context is done.
asio::awaitable<int> serve(const Settings& settings, metrics::Registry& registry, asio::any_io_executor scripts) {
    auto executor = co_await asio::this_coro::executor;
    auto db_settings = pg::Settings::parse(settings.database_url);
    if (!db_settings) {
        logging::error("bad database url", {{"error", db_settings.error().text()}});
        co_return 2;
    }
    auto pool = pg::Pool::create(executor, *db_settings, {.max_size = settings.db_pool_size});
    auto migrated = co_await migrate(pool);
    if (!migrated) {
        logging::error("schema migration failed", {{"error", migrated.error().text()}});
        co_return 1;
    }
    logging::info("schema ready", {{"version", migrated.value()}});

    auto web = std::make_shared<Web>();
    web->public_origin = settings.public_origin;
    // Follows the scheme users see, not the listener's own, so that cookies are marked Secure
    // behind a proxy that ends TLS, and still work when the public URL is plain http.
    web->secure_cookies = settings.public_url.starts_with("https://");
    web->entries_sent = registry.counter("bot_log_entries_sent_total", "Live log entries sent to subscribers.").value();
    web->subscribers_lagged =
        registry.counter("bot_log_subscribers_lagged_total", "Live log subscribers cut off for lagging behind.")
            .value();

    auto client = co_await make_oidc_client(executor, settings.oidc, settings.session_secret);
    if (!client) {
        logging::error("openid provider unavailable", {{"error", client.error()}});
        co_return 1;
    }
    auto manager = std::make_shared<BotManager>(pool);
    AppState state{pool, settings.oidc, *client, manager, web};

    http::Router router;
    routes::add_log_routes(router, state);
    add_sign_in_routes(router, state, *client);
    auto server = http::Server::bind(executor, settings.listen, std::move(router),
                                     {.name = "bot", .metrics = &registry, .metrics_prefix = "bot_http"});
    if (!server) {
        logging::error("cannot listen", {{"address", settings.listen}, {"error", server.error().text()}});
        co_return 1;
    }
    auto ops = http::Ops::bind(executor, settings.metrics_addr, registry);
    if (!ops) {
        logging::error("cannot listen", {{"address", settings.metrics_addr}, {"error", ops.error().text()}});
        co_return 1;
    }

    // From here on nothing fails: the writer and the bots start, and stop with the service.
    auto writer_done = async::mpsc::channel<std::monostate>(1);
    // The sender is a coroutine parameter and so lives in its frame: it goes away when the writer
    // ends, by return or by exception. Nothing is sent on the channel; the `recv` at shutdown
    // waits for that closing. The lambda captures nothing because a coroutine would not keep
    // captures alive.
    asio::co_spawn(
        executor,
        [](std::shared_ptr<BotManager> m, async::mpsc::Sender<std::monostate> done) -> asio::awaitable<void> {
            (void)done;
            co_await m->run_log_writer();
        }(manager, std::move(writer_done.first)),
        asio::detached);
    auto supervisor = Supervisor::create(executor, scripts, manager, *db_settings,
                                         SupervisorOptions{.allow = settings.allow_networks});
    asio::signal_set signals(executor, SIGINT, SIGTERM);
    signals.async_wait([server = *server, ops = *ops, supervisor](const boost::system::error_code& ec, int) {
        // An error here means `signals.cancel()` below ended the wait, not that a signal came.
        if (ec) return;
        logging::info("stopping");
        supervisor->stop();
        server.stop();
        ops.stop();
    });
    asio::co_spawn(executor, ops->run(), asio::detached);
    // Bots start once the routes can show their logs.
    auto bots_done = async::mpsc::channel<std::monostate>(1);
    // The same closing-channel pattern as for the writer, here to learn when the bots are done.
    asio::co_spawn(
        executor,
        [](std::shared_ptr<Supervisor> s, async::mpsc::Sender<std::monostate> done) -> asio::awaitable<void> {
            (void)done;
            co_await s->run();
        }(supervisor, std::move(bots_done.first)),
        [](std::exception_ptr e) {
            if (e) logging::error("bot supervisor failed");
        });
    ops->set_ready(true);
    logging::info("bot service ready", {{"listen", settings.listen}, {"public_url", settings.public_url}});
    co_await server->run();
    // After a signal these stops have already run once; calling them again covers a server that
    // ended by itself. Both must therefore bear a second call.
    ops->stop();
    // Ends the pending wait, which would otherwise count as work and keep `ioc.run()` from
    // returning.
    signals.cancel();
    // Bots send QUIT and their last lines and statuses are written before the pool goes.
    supervisor->stop();
    (void)co_await bots_done.second.recv();
    // Only after the supervisor is done, since bots log until then. The writer has to finish
    // before the pool closes because its last lines still go to the database.
    manager->close_logs();
    (void)co_await writer_done.second.recv();
    pool->close();
    co_return 0;
}

// The CPUs this process may run on (taskset, cgroup cpusets), not the machine's: more threads
// than that only take turns at the io_context's one queue.
unsigned io_threads() {
    // May be 0 when unknown, and stays in use if the affinity call fails; the clamp turns 0 into
    // 1. A process pinned to 2 CPUs gets 2 threads, one with 64 gets 16.
    unsigned n = std::thread::hardware_concurrency();
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) n = static_cast<unsigned>(CPU_COUNT(&set));
    return std::clamp(n, 1u, 16u);
}

}  // namespace

int run_service(const Settings& settings) {
    limit_malloc_arenas();
    asio::io_context ioc;
    metrics::Registry registry;
    // Stays 1 unless `serve` completes and says otherwise.
    int code = 1;
    asio::thread_pool scripts(settings.script_threads);
    asio::co_spawn(ioc, serve(settings, registry, scripts.get_executor()), [&](std::exception_ptr e, int result) {
        if (e) {
            try {
                std::rethrow_exception(e);
            } catch (const std::exception& ex) {
                logging::error("service failed", {{"error", ex.what()}});
            }
            code = 1;
        } else {
            code = result;
        }
    });
    const unsigned n = io_threads();
    std::vector<std::jthread> threads;
    // Starts at 1 because the calling thread is the first runner: with n = 4, three threads are
    // added.
    for (unsigned i = 1; i < n; ++i) threads.emplace_back([&] { ioc.run(); });
    ioc.run();
    ioc.stop();
    // Clearing the vector joins the threads, so no handler is running when `code` is read and the
    // locals are destroyed.
    threads.clear();
    scripts.join();
    return code;
}

}  // namespace bot
