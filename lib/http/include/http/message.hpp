#pragma once
// What a route handler receives and returns.
//
// A handler gets a `Context` (the parsed request, its decoded path parameters, the route pattern
// it matched and the peer's address) and returns a `Reply`: either a response, which the server
// writes (it sets Content-Length and the keep-alive decision), or a WebSocket upgrade. The
// `Context` lives until the handler's coroutine and, for an upgrade, the handshake are done.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace http {

using Status = boost::beast::http::status;
using Method = boost::beast::http::verb;
using Field = boost::beast::http::field;
using ServerRequest = boost::beast::http::request<boost::beast::http::string_body>;
using ServerResponse = boost::beast::http::response<boost::beast::http::string_body>;
// The upgraded connection a WebSocket handler runs on.
using WebSocket = boost::beast::websocket::stream<boost::beast::tcp_stream>;

// Path parameters of the matched route, percent-decoded, by the names of the pattern.
class Params {
public:
    // The decoded value; absent when the pattern has no such parameter.
    std::optional<std::string_view> get(std::string_view name) const;
    // The value of an `{name:int}` parameter (any parameter that holds a decimal int64).
    std::optional<std::int64_t> integer(std::string_view name) const;
    const std::vector<std::pair<std::string, std::string>>& all() const { return values_; }
    void add(std::string name, std::string value) { values_.emplace_back(std::move(name), std::move(value)); }

private:
    std::vector<std::pair<std::string, std::string>> values_;
};

struct Context {
    ServerRequest request;
    Params params;
    // The pattern of the matched route, e.g. "/bots/{id}/logs".
    std::string route;
    boost::asio::ip::tcp::endpoint remote;
};

// Runs on the upgraded connection for as long as the connection lives; the stream is valid until
// the coroutine returns, and the server closes the connection afterwards. It has no idle
// deadline (bound your own writes, see http/websocket.hpp). Shutdown of the server cancels the
// coroutine (terminal cancellation of what it awaits) and then closes the socket.
using WebSocketHandler = std::move_only_function<boost::asio::awaitable<void>(WebSocket&)>;

// A stream that left its HTTP session and runs on its own (see `UpgradedSocket`), as the server's
// shutdown sees it. `stop_stream` may be called on any thread, at most once; it must only post the
// stream's end to the stream's own strand.
class DetachedStream {
public:
    virtual void stop_stream() = 0;

protected:
    ~DetachedStream() = default;
};

namespace detail {
struct StreamNode;
}

// Ties a detached stream to its server for as long as the stream holds it: the server counts it
// as an open connection and WebSocket, and its shutdown calls `stop_stream` on the bound stream
// and waits until every lease is released. Empty when default-constructed or moved from.
class StreamLease {
public:
    StreamLease() noexcept;
    explicit StreamLease(std::unique_ptr<detail::StreamNode> node) noexcept;
    StreamLease(StreamLease&&) noexcept;
    StreamLease& operator=(StreamLease&&) noexcept;
    ~StreamLease();

    // The stream the shutdown stops. If the server is already shutting down, `stop_stream` runs
    // at once, on this thread.
    void bind(std::weak_ptr<DetachedStream> stream);

private:
    std::unique_ptr<detail::StreamNode> node_;
};

// A WebSocket right after the server wrote the handshake's response: the bare socket (nothing
// after the upgrade request has been read from it; the socket's executor is the connection's
// strand) and its lease. The HTTP session is gone by then, with everything it held, so the
// connection costs only what its new owner keeps.
struct UpgradedSocket {
    boost::asio::ip::tcp::socket socket;
    StreamLease lease;
};

// Takes over an upgraded connection; runs once, on the connection's strand, and must not block.
using SocketHandler = std::move_only_function<void(UpgradedSocket)>;

class Reply {
public:
    Reply(ServerResponse response) : response_(std::move(response)) {}  // NOLINT: implicit on purpose

    // Accept the WebSocket handshake for this request, then run `handler` on the stream. Return
    // this only after every check that may refuse the request (see `websocket_refusal`): once
    // chosen, the answer is the handshake. If the handshake fails, `handler` never runs and is
    // destroyed with everything it holds.
    static Reply upgrade(WebSocketHandler handler) {
        Reply reply{ServerResponse{}};
        reply.upgrade_ = std::move(handler);
        return reply;
    }

    // The same handshake, after which the server hands the bare socket to `handler` and forgets
    // the connection, except for its lease. For long-lived streams that keep as little as
    // possible per connection (see http/ws_sender.hpp). If the handshake fails, `handler` never
    // runs and is destroyed with everything it holds.
    static Reply upgrade_socket(SocketHandler handler) {
        Reply reply{ServerResponse{}};
        reply.socket_upgrade_ = std::move(handler);
        return reply;
    }

    bool is_upgrade() const { return static_cast<bool>(upgrade_); }
    bool is_socket_upgrade() const { return static_cast<bool>(socket_upgrade_); }
    ServerResponse& response() { return response_; }
    WebSocketHandler take_upgrade() { return std::move(upgrade_); }
    SocketHandler take_socket_upgrade() { return std::move(socket_upgrade_); }

private:
    ServerResponse response_;
    WebSocketHandler upgrade_;
    SocketHandler socket_upgrade_;
};

using Handler = std::function<boost::asio::awaitable<Reply>(Context&)>;

// A response with a bare status and an empty body.
ServerResponse respond(Status status);
// A response with a body and its Content-Type.
ServerResponse respond(Status status, std::string body, std::string_view content_type);

}  // namespace http
