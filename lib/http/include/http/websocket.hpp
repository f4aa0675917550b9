#pragma once
// Helpers for WebSocket routes.
//
// A WebSocket handler answers in its own order: authentication, then the upgrade's validity
// (`websocket_refusal`), then its own checks (404, 500, ...), and only then `Reply::upgrade`.
//
//   if (auto refusal = http::websocket_refusal(ctx.request)) co_return std::move(*refusal);
//   ...ownership check...
//   co_return http::Reply::upgrade([rx = std::move(rx)](http::WebSocket& ws) mutable
//       -> boost::asio::awaitable<void> { ... co_await http::send_text(ws, text, 10s); ... });
//
// A stream with many subscribers that only sends takes `Reply::upgrade_socket` and an
// `http::WsSender` instead (http/ws_sender.hpp): far less memory per connection.

#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "http/message.hpp"

namespace http {

// Absent when the request is a valid WebSocket upgrade (RFC 6455 section 4.2.1: GET, HTTP/1.1,
// Connection holding "upgrade", Upgrade holding "websocket", a Sec-WebSocket-Key of 16 bytes in
// base64, Sec-WebSocket-Version present). Otherwise the refusal to send: 400 with an empty body,
// or 426 with "Sec-WebSocket-Version: 13" for another version.
std::optional<ServerResponse> websocket_refusal(const ServerRequest& request);

// Sends one text message; the connection is closed if the send takes longer than `timeout`
// (a peer that stopped reading), and the error is returned. Empty on success.
boost::asio::awaitable<boost::system::error_code> send_text(WebSocket& ws, std::string_view text,
                                                            std::chrono::steady_clock::duration timeout);

// Appends one whole text message as a server sends it (a single unmasked frame, FIN set) to
// `out`. `text` must be valid UTF-8.
void append_text_frame(std::string& out, std::string_view text);

}  // namespace http
