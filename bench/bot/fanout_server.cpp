// bot_fanout_server: the bot service's log routes on a loopback port, as the service wires them
// (pool, migrations already applied, the OpenID bearer check, BotManager, add_log_routes), plus a
// publisher that the benchmark client drives over a control connection.
//
// Prints one JSON line, {"port", "control", "pid"}, once both listeners are bound. Control
// protocol (lines over TCP, the same one peer.js speaks):
//   "run <count> <window>"  publish `count` more entries, keeping at most `window` of them
//                           beyond the last acknowledged one
//   "ack <n>"               every subscriber has received the first n entries
// Entry n's message is "<n> <steady clock ns when publish was called>", so the receiver
// measures the delay from publish (database insert included) to receipt. The window keeps every
// subscriber within the channel's capacity: the point is the fan-out rate, not the lag cut-off.
// SIGINT or SIGTERM stops the server.
#include <CLI/CLI.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <istream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "auth_guard.hpp"
#include "http/server.hpp"
#include "malloc_arenas.hpp"
#include "manager.hpp"
#include "metrics/metrics.hpp"
#include "routes/logs.hpp"
#include "sign_in.hpp"
#include "state.hpp"

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
// Awaiting with this token yields the error code as the first tuple element instead of throwing,
// so a closed socket or acceptor ends its loop below by a plain return.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

namespace {

// Steady clock readings can be compared between processes on one Linux machine, which is what lets
// the receiver subtract this value from its own reading; across two hosts the difference would
// mean nothing.
std::int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Goes to stderr because stdout carries the JSON line that the driver parses.
void report_publish_failure(const std::string& why) { std::fprintf(stderr, "publish failed: %s\n", why.c_str()); }

// Everything runs on one strand, so the counters need no lock.
class Publisher : public std::enable_shared_from_this<Publisher> {
public:
    Publisher(asio::strand<asio::io_context::executor_type> strand, std::shared_ptr<bot::BotManager> manager,
              std::string bot_id, int max_in_flight)
        : strand_(strand), manager_(std::move(manager)), bot_id_(std::move(bot_id)), max_in_flight_(max_in_flight) {}

    // Sessions are spawned on this strand, which is what makes their direct calls to add and ack
    // legal. Code running elsewhere must not call those two.
    asio::strand<asio::io_context::executor_type> strand() const { return strand_; }

    // The target grows with each run while the window is replaced, and numbering carries on: after
    // "run 100 10" and "run 50 20" the target is 150 and the window 20.
    void add(std::int64_t count, std::int64_t window) {
        target_ += count;
        window_ = window;
        fill();
    }
    void ack(std::int64_t n) {
        // The maximum keeps a late or repeated smaller acknowledgement from moving the window
        // backwards.
        acked_ = std::max(acked_, n);
        fill();
    }

private:
    void fill() {
        // Three limits hold at once. With 8 in flight at most, "run 100 10" starts entries 0 to 7,
        // then 8 and 9 as slots free up, and stops because 10 is not below 0 + 10. "ack 4" then
        // lets it go on up to entry 13.
        while (next_ < target_ && next_ < acked_ + window_ && in_flight_ < max_in_flight_) {
            // Counted here, not in the coroutine, so that the loop condition sees the slot taken
            // whether or not the new coroutine has begun to run.
            ++in_flight_;
            asio::co_spawn(strand_, publish_one(shared_from_this(), next_++), asio::detached);
        }
    }

    // Static with an owning pointer passed in: the coroutine is detached, and the copy of self in
    // its frame keeps the publisher alive until the publish has finished.
    static asio::awaitable<void> publish_one(std::shared_ptr<Publisher> self, std::int64_t seq) {
        std::string message = std::to_string(seq) + " " + std::to_string(now_ns());
        std::string level = "info";
        auto published = co_await self->manager_->publish(self->bot_id_, level, std::move(message));
        if (!published) report_publish_failure(published.error().text());
        // The slot is given back after a failure too, otherwise failed publishes would use up the
        // limit and stall the run. A failed entry is not tried again, and its number is not
        // reused.
        --self->in_flight_;
        self->fill();
    }

    asio::strand<asio::io_context::executor_type> strand_;
    std::shared_ptr<bot::BotManager> manager_;
    std::string bot_id_;
    int max_in_flight_;
    // Entries are numbered from 0. next_ is the next number to start, target_ is one past the last
    // requested, and acked_ is a count, so entries 0 to acked_ - 1 have been received.
    std::int64_t target_ = 0, next_ = 0, acked_ = 0, window_ = 0;
    int in_flight_ = 0;
};

asio::awaitable<void> control_session(tcp::socket socket, std::shared_ptr<Publisher> publisher) {
    // The size is a hard cap: a line that fills 4096 bytes without a newline makes the read fail,
    // which ends the session.
    asio::streambuf buffer(4096);
    for (;;) {
        auto [ec, n] = co_await asio::async_read_until(socket, buffer, '\n', use_tuple);
        if (ec) co_return;
        // A read may bring in more than one line. The stream takes out only the bytes it extracts,
        // so later commands stay in the buffer for the next round.
        std::istream in(&buffer);
        std::string verb;
        std::int64_t a = 0, b = 0;
        in >> verb >> a;
        if (verb == "run") in >> b;
        in.ignore(4096, '\n');
        if (verb == "run") {
            publisher->add(a, b);
        } else if (verb == "ack") {
            publisher->ack(a);
        }
    }
}

// The acceptor is held by reference and has to outlive this coroutine. Closing it fails the
// pending accept and so ends the loop.
asio::awaitable<void> control_listener(tcp::acceptor& acceptor, std::shared_ptr<Publisher> publisher) {
    for (;;) {
        auto [ec, socket] = co_await acceptor.async_accept(use_tuple);
        if (ec) co_return;
        socket.set_option(tcp::no_delay(true));
        // All sessions share the one publisher, so runs asked for over several connections add up.
        asio::co_spawn(publisher->strand(), control_session(std::move(socket), publisher), asio::detached);
    }
}

unsigned usable_cpus() {
    cpu_set_t set;
    // The affinity mask respects taskset and cpusets: pinned to 4 CPUs of a 32-CPU machine, this
    // gives 4 where hardware_concurrency may still say 32. The fallback can return 0 when the
    // number is unknown, hence its lower bound.
    if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
    return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"The bot service's log routes with a publisher driven over a control connection."};
    std::string database_url, issuer, client_id = "bot-bench", bot_id = "fanout-bot";
    unsigned threads = std::min(usable_cpus(), 16u);
    std::size_t pool_size = 8;
    app.add_option("--database-url", database_url, "libpq conninfo")->required();
    app.add_option("--issuer", issuer, "OpenID issuer URL")->required();
    app.add_option("--client-id", client_id, "audience of the bearer tokens");
    app.add_option("--bot", bot_id, "the bot whose entries are published");
    app.add_option("--threads", threads, "io_context threads (default: the CPUs this process may use)");
    app.add_option("--db-pool-size", pool_size, "database sessions; also the publishes in flight");
    CLI11_PARSE(app, argc, argv);
    bot::limit_malloc_arenas();  // as the service does

    auto db_settings = pg::Settings::parse(database_url);
    if (!db_settings) {
        std::fprintf(stderr, "bad database url: %s\n", db_settings.error().text().c_str());
        return 2;
    }

    asio::io_context ioc(static_cast<int>(threads));
    metrics::Registry registry;
    auto pool = pg::Pool::create(ioc.get_executor(), *db_settings, {.max_size = pool_size});
    auto manager = std::make_shared<bot::BotManager>(pool);
    auto web = std::make_shared<bot::Web>();
    web->entries_sent = registry.counter("bot_log_entries_sent_total", "Live log entries sent.").value();
    web->subscribers_lagged = registry.counter("bot_log_subscribers_lagged_total", "Subscribers cut off.").value();
    const bot::OidcConfig oidc{issuer, client_id, "bench-secret", "http://127.0.0.1/auth/callback"};

    // Empty until start has bound the listener, so the signal handler has to test it before
    // stopping the server.
    std::optional<http::Server> server;
    // Port 0 lets the kernel choose a free port. The acceptor listens from here on, so clients
    // that connect before the accept loop starts wait in the backlog.
    tcp::acceptor control(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    auto publisher = std::make_shared<Publisher>(asio::make_strand(ioc), manager, bot_id, static_cast<int>(pool_size));
    int code = 0;

    // Captures main's locals by reference. They stay valid because main joins the worker threads
    // before it returns.
    auto start = [&]() -> asio::awaitable<void> {
        auto executor = co_await asio::this_coro::executor;
        const std::string session_secret(32, 'x');
        auto authenticator = co_await bot::make_oidc_client(executor, oidc, session_secret);
        if (!authenticator) {
            std::fprintf(stderr, "openid provider unavailable: %s\n", authenticator.error().c_str());
            code = 1;
            control.close();
            co_return;
        }
        bot::AppState state{pool, oidc, *authenticator, manager, web};
        http::Router router;
        bot::routes::add_log_routes(router, state);
        auto bound = http::Server::bind(executor, "127.0.0.1:0", std::move(router),
                                        {.name = "bot", .metrics = &registry, .metrics_prefix = "bot_http"});
        if (!bound) {
            std::fprintf(stderr, "cannot listen: %s\n", bound.error().text().c_str());
            code = 1;
            control.close();
            co_return;
        }
        server.emplace(std::move(*bound));
        // The port is known only after the bind, so the origin is filled in after the routes were
        // added. They share this object through the pointer in state, and no request is served
        // before run below.
        web->public_origin = "http://127.0.0.1:" + std::to_string(server->local_endpoint().port());
        asio::co_spawn(executor, control_listener(control, publisher), asio::detached);
        const nlohmann::json ready = {
            {"port", server->local_endpoint().port()}, {"control", control.local_endpoint().port()}, {"pid", getpid()}};
        // endl flushes, so a driver reading from a pipe gets the line at once.
        std::cout << ready.dump() << std::endl;
        co_await server->run();
        control.close();
        pool->close();
    };
    asio::co_spawn(ioc, start, asio::detached);

    asio::signal_set signals(ioc, SIGINT, SIGTERM);
    signals.async_wait([&](const boost::system::error_code& ec, int) {
        if (ec) return;
        if (server) server->stop();
        control.close();
        ioc.stop();
    });

    std::vector<std::jthread> workers;
    // Starts at 1 because the main thread runs the loop too: 4 threads means 3 workers plus main.
    for (unsigned i = 1; i < threads; ++i) workers.emplace_back([&] { ioc.run(); });
    ioc.run();
    ioc.stop();
    // Destroying a jthread joins it, so after this no other thread can touch the locals or change
    // the exit code.
    workers.clear();
    return code;
}
