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

    bool is_upgrade() const { return static_cast<bool>(upgrade_); }
    ServerResponse& response() { return response_; }
    WebSocketHandler take_upgrade() { return std::move(upgrade_); }

private:
    ServerResponse response_;
    WebSocketHandler upgrade_;
};

using Handler = std::function<boost::asio::awaitable<Reply>(Context&)>;

// A response with a bare status and an empty body.
ServerResponse respond(Status status);
// A response with a body and its Content-Type.
ServerResponse respond(Status status, std::string body, std::string_view content_type);

}  // namespace http
