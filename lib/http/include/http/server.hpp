#pragma once
// An HTTP/1.1 server: one listener, one session per connection on its own strand, keep-alive.
//
//   http::Router router;
//   router.add(http::Method::get, "/hello", handler).value();
//   auto server = http::Server::bind(executor, "127.0.0.1:0", std::move(router), options).value();
//   server.local_endpoint();    // the bound port, also for port 0
//   co_await server.run();      // until stopped
//
// Per connection: the first request's header must arrive within `header_timeout` of the accept,
// later ones within `idle_timeout` (waiting) plus `header_timeout` (once bytes come); a body within
// `body_timeout`; each response is written within `write_timeout`. A late peer is disconnected
// without an answer. A header over `header_limit` bytes gets 431, a body over `body_limit` 413,
// an unparsable request 400; each of them closes the connection. A handler that throws gets 500
// and a log line. `Expect: 100-continue` is honoured.
//
// Shutdown: cancelling the `run()` coroutine (any cancellation type) or calling `stop()` stops
// accepting, closes idle kept-alive connections, lets requests in flight finish and answer (with
// Connection: close) within `shutdown_grace`, cancels running WebSocket handlers and stops the
// streams that left their sessions (Reply::upgrade_socket) at once, then closes whatever is left;
// `run()` returns after that, once every stream's lease is released. The server can run only once. Like any
// Asio object, every copy of a `Server` handle must be gone before its io_context is destroyed.
//
// Metrics, when `options.metrics` is set: <prefix>_requests_total{route,method,status},
// <prefix>_request_duration_seconds{route,method} (from the first header byte to the written
// response; for an upgrade, to the written handshake), <prefix>_connections_open and
// <prefix>_websockets_open (both counting the streams that left their sessions). `route` is the matched pattern, or "unmatched", so the label set stays
// bounded whatever clients send.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "http/router.hpp"
#include "http/server_error.hpp"

namespace metrics {
class Registry;
}

namespace http {

struct ServerOptions {
    // Names the server in log lines ("http server listening", ...).
    std::string name = "http";
    std::size_t header_limit = 16 * 1024;
    std::uint64_t body_limit = 1024 * 1024;
    std::chrono::milliseconds header_timeout = std::chrono::seconds(10);
    std::chrono::milliseconds body_timeout = std::chrono::seconds(30);
    std::chrono::milliseconds write_timeout = std::chrono::seconds(30);
    std::chrono::milliseconds idle_timeout = std::chrono::seconds(60);
    std::chrono::milliseconds shutdown_grace = std::chrono::seconds(10);
    // Must outlive the server. Null: no metrics.
    metrics::Registry* metrics = nullptr;
    std::string metrics_prefix = "http";
};

// "host:port" with an IPv4 literal, "[v6]:port", or "localhost:port" (127.0.0.1); port 0..65535.
std::expected<boost::asio::ip::tcp::endpoint, ServerError> parse_endpoint(std::string_view address);

class Server {
public:
    // Opens, binds and listens; nothing is accepted before `run()`.
    static std::expected<Server, ServerError> bind(boost::asio::any_io_executor executor, std::string_view address,
                                                   Router router, ServerOptions options = {});
    static std::expected<Server, ServerError> bind(boost::asio::any_io_executor executor,
                                                   const boost::asio::ip::tcp::endpoint& endpoint, Router router,
                                                   ServerOptions options = {});

    boost::asio::ip::tcp::endpoint local_endpoint() const;

    // Accepts and serves until stopped, then shuts down as described above.
    boost::asio::awaitable<void> run();

    // Thread-safe; the same as cancelling `run()`. Harmless before `run()` (it then returns at
    // once) and when repeated.
    void stop() const;

    struct State;

private:
    explicit Server(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
};

}  // namespace http
