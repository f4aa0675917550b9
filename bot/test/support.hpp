#pragma once
// The bot service on a loopback port for the tests: a fresh database on the throwaway
// PostgreSQL server, migrated; the manager; the routes; an io_context on two threads. Plus
// blocking HTTP and WebSocket clients and rows inserted the way the platform's other programs
// write them.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "auth_guard.hpp"
#include "http/server.hpp"
#include "manager.hpp"
#include "metrics/metrics.hpp"
#include "migrations.hpp"
#include "pg/testing/server.hpp"
#include "routes/logs.hpp"
#include "state.hpp"

namespace bot_test {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// Far beyond any wait in the tests; a hang becomes a failure instead of a stuck run.
inline constexpr auto generous = std::chrono::seconds(60);

// Stands in for the OpenID provider where a test is about the routes, not the sign-in: a
// session cookie "user:<sub>" or a bearer token "token:<sub>" signs <sub> in; "admin:<sub>"
// also carries is_admin.
class FakeAuthenticator : public bot::Authenticator {
public:
    std::optional<bot::UserClaims> read_session(std::string_view value) const override { return claims(value, "user:"); }
    asio::awaitable<std::optional<bot::UserClaims>> verify_bearer(std::string token) override {
        co_return claims(token, "token:");
    }

private:
    static std::optional<bot::UserClaims> claims(std::string_view value, std::string_view prefix) {
        if (value.starts_with("admin:")) {
            bot::UserClaims c;
            c.sub = std::string(value.substr(6));
            c.is_admin = true;
            return c;
        }
        if (!value.starts_with(prefix) || value.size() == prefix.size()) return std::nullopt;
        bot::UserClaims c;
        c.sub = std::string(value.substr(prefix.size()));
        return c;
    }
};

// Runs a coroutine on `ioc` (whose threads run elsewhere) and waits for its value.
template <typename T>
T run_on(asio::io_context& ioc, asio::awaitable<T> op) {
    // Through an optional: the future needs a value type it can default-construct.
    auto wrapped = [](asio::awaitable<T> inner) -> asio::awaitable<std::optional<T>> {
        co_return std::optional<T>(co_await std::move(inner));
    };
    auto future = asio::co_spawn(ioc, wrapped(std::move(op)), asio::use_future);
    if (future.wait_for(generous) != std::future_status::ready) throw std::runtime_error("operation hung");
    return std::move(*future.get());
}

// An io_context running on a thread of its own, for set-up work outside a Service.
struct Running {
    Running() { thread = std::jthread([this] { ioc.run(); }); }
    ~Running() {
        work.reset();
        thread.join();
    }
    asio::io_context ioc;
    asio::executor_work_guard<asio::io_context::executor_type> work{ioc.get_executor()};
    std::jthread thread;
};

struct Service {
    // `extra` adds more routes (the sign-in ones) beside the log routes.
    explicit Service(std::shared_ptr<bot::Authenticator> authenticator = std::make_shared<FakeAuthenticator>(),
                     const std::function<void(http::Router&, const bot::AppState&)>& extra = {},
                     const std::string& listen = "127.0.0.1:0") {
        for (int i = 0; i < 2; ++i) threads.emplace_back([this] { ioc.run(); });
        settings = pg::testing::fresh_settings();
        pool = pg::Pool::create(ioc.get_executor(), settings, {.max_size = 4, .acquire_timeout = 10s});
        auto migrated = run_on(ioc, bot::migrate(pool));
        if (!migrated) throw std::runtime_error(migrated.error().text());
        manager = std::make_shared<bot::BotManager>(pool);
        web = std::make_shared<bot::Web>();
        web->entries_sent = registry.counter("bot_log_entries_sent_total", "Live entries sent.").value();
        web->subscribers_lagged =
            registry.counter("bot_log_subscribers_lagged_total", "Subscribers cut off for lag.").value();
        state = bot::AppState{pool, bot::OidcConfig{}, std::move(authenticator), manager, web};
        http::Router router;
        bot::routes::add_log_routes(router, state);
        if (extra) extra(router, state);
        server.emplace(http::Server::bind(ioc.get_executor(), listen, std::move(router),
                                          {.name = "bot", .metrics = &registry, .metrics_prefix = "bot_http"})
                           .value());
        // Nothing runs yet, so the handlers' shared record may still be completed.
        origin = "http://127.0.0.1:" + std::to_string(port());
        web->public_origin = origin;
        asio::co_spawn(ioc, server->run(), [this](std::exception_ptr) { done.set_value(); });
    }

    ~Service() {
        server->stop();
        (void)done.get_future().wait_for(generous);
        pool->close();
        work.reset();
        ioc.stop();
        threads.clear();
    }

    unsigned short port() const { return server->local_endpoint().port(); }

    // A bot row as the platform's other programs write it.
    void add_bot(const std::string& id, const std::string& owner, const std::string& name = "Test bot") {
        auto added = run_on(ioc, pool->execute("insert into bots (id, user_id, name, nick, network_addr) "
                                               "values ($1, $2, $3, 'testbot', 'ircs://irc.example.net')",
                                               id, owner, name));
        if (!added) throw std::runtime_error(added.error().text());
    }

    // A stored line with an explicit time, as if written then.
    void add_log(const std::string& bot_id, const std::string& level, const std::string& message,
                 const std::string& created_at) {
        auto added = run_on(ioc, pool->execute("insert into bot_logs (bot_id, level, message, created_at) "
                                               "values ($1, $2, $3, $4::timestamptz)",
                                               bot_id, level, message, created_at));
        if (!added) throw std::runtime_error(added.error().text());
    }

    bot::LogEntry publish(const std::string& bot_id, const std::string& level, const std::string& message) {
        auto entry = run_on(ioc, manager->publish(bot_id, level, message));
        if (!entry) throw std::runtime_error(entry.error().text());
        return *entry;
    }

    asio::io_context ioc;
    asio::executor_work_guard<asio::io_context::executor_type> work{ioc.get_executor()};
    std::vector<std::jthread> threads;
    metrics::Registry registry;
    pg::Settings settings;
    std::shared_ptr<pg::Pool> pool;
    std::shared_ptr<bot::BotManager> manager;
    std::shared_ptr<bot::Web> web;
    bot::AppState state;
    std::optional<http::Server> server;
    std::string origin;
    std::promise<void> done;
};

// A blocking socket whose reads and writes give up after `generous`. `receive_buffer`, when set,
// shrinks the kernel's receive buffer (before connecting, so the window is small from the start).
inline tcp::socket connect(asio::io_context& client_ioc, unsigned short port, int receive_buffer = 0) {
    tcp::socket socket(client_ioc);
    socket.open(tcp::v4());
    if (receive_buffer > 0) socket.set_option(asio::socket_base::receive_buffer_size(receive_buffer));
    socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    timeval tv{static_cast<long>(generous.count()), 0};
    setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(socket.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    return socket;
}

using Response = beast::http::response<beast::http::string_body>;
using Headers = std::vector<std::pair<std::string, std::string>>;

inline Response http_get(unsigned short port, const std::string& target, const Headers& headers = {}) {
    asio::io_context client;
    auto socket = connect(client, port);
    beast::http::request<beast::http::string_body> request(beast::http::verb::get, target, 11);
    request.set(beast::http::field::host, "127.0.0.1:" + std::to_string(port));
    for (const auto& [name, value] : headers) request.set(name, value);
    beast::http::write(socket, request);
    beast::flat_buffer buffer;
    Response response;
    beast::http::read(socket, buffer, response);
    return response;
}

// The headers of a valid WebSocket upgrade.
inline Headers upgrade_headers() {
    return {{"Connection", "Upgrade"},
            {"Upgrade", "websocket"},
            {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="},
            {"Sec-WebSocket-Version", "13"}};
}

// A WebSocket client on its own io_context, blocking.
struct WsClient {
    WsClient(unsigned short port, const std::string& target, const Headers& headers, int receive_buffer = 0)
        : ws(connect(ioc, port, receive_buffer)) {
        ws.set_option(beast::websocket::stream_base::decorator([headers](beast::websocket::request_type& request) {
            for (const auto& [name, value] : headers) request.set(name, value);
        }));
        ws.read_message_max(64 * 1024 * 1024);
        ws.handshake("127.0.0.1:" + std::to_string(port), target);
    }

    // The next text message; absent when the connection ended.
    std::optional<std::string> read() {
        beast::flat_buffer buffer;
        boost::system::error_code ec;
        ws.read(buffer, ec);
        if (ec) return std::nullopt;
        last_was_text = ws.got_text();
        return beast::buffers_to_string(buffer.data());
    }

    asio::io_context ioc;
    beast::websocket::stream<tcp::socket> ws;
    bool last_was_text = false;
};

// The session cookie and Origin a signed-in browser sends.
inline Headers browser(const Service& service, const std::string& sub) {
    return {{"Cookie", "bot_session=user:" + sub}, {"Origin", service.origin}};
}

}  // namespace bot_test
