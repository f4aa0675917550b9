#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include "http/request.hpp"
#include "http/websocket.hpp"

namespace http {

namespace {

// Whether a comma-separated header value holds `token` (case-insensitive).
bool has_token(std::string_view value, std::string_view token) {
    while (!value.empty()) {
        const auto comma = value.find(',');
        auto item = value.substr(0, comma);
        while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
        while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
        if (boost::beast::iequals(item, token)) return true;
        value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
    }
    return false;
}

bool is_base64_nonce(std::string_view key) {
    // 16 bytes in base64: 22 characters of the alphabet and "==".
    if (key.size() != 24 || key.substr(22) != "==") return false;
    for (const char c : key.substr(0, 22)) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
        if (!ok) return false;
    }
    // The last character before the padding carries only 2 bits: one of A Q g w.
    return std::string_view("AQgw").find(key[21]) != std::string_view::npos;
}

}  // namespace

std::optional<ServerResponse> websocket_refusal(const ServerRequest& request) {
    const auto connection = header(request, "Connection");
    const auto upgrade = header(request, "Upgrade");
    const auto key = header(request, "Sec-WebSocket-Key");
    const auto version = header(request, "Sec-WebSocket-Version");
    if (request.method() != Method::get || request.version() != 11 || !connection || !has_token(*connection, "upgrade") ||
        !upgrade || !has_token(*upgrade, "websocket") || !key || !is_base64_nonce(*key) || !version)
        return respond(Status::bad_request);
    if (*version != "13") {
        auto response = respond(Status::upgrade_required);
        response.set(Field::sec_websocket_version, "13");
        return response;
    }
    return std::nullopt;
}

boost::asio::awaitable<boost::system::error_code> send_text(WebSocket& ws, std::string_view text,
                                                            std::chrono::steady_clock::duration timeout) {
    // The server turns the WebSocket layer's own timers off, so the TCP stream's deadline is the
    // one in force: on expiry it closes the socket and the write fails.
    auto& tcp = boost::beast::get_lowest_layer(ws);
    tcp.expires_after(timeout);
    ws.text(true);
    auto [ec, n] = co_await ws.async_write(boost::asio::buffer(text.data(), text.size()),
                                           boost::asio::as_tuple(boost::asio::use_awaitable));
    (void)n;
    tcp.expires_never();
    co_return ec;
}

void append_text_frame(std::string& out, std::string_view text) {
    // RFC 6455 section 5.2: FIN and opcode 1, then the length in 7, 7+16 or 7+64 bits; a server's
    // frames carry no mask.
    out += static_cast<char>(0x81);
    const auto n = text.size();
    if (n < 126) {
        out += static_cast<char>(n);
    } else if (n <= 0xFFFF) {
        out += static_cast<char>(126);
        out += static_cast<char>((n >> 8) & 0xFF);
        out += static_cast<char>(n & 0xFF);
    } else {
        out += static_cast<char>(127);
        for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>((static_cast<std::uint64_t>(n) >> shift) & 0xFF);
    }
    out.append(text);
}

}  // namespace http
