#pragma once
// A bot's two log views for its owner: the history page of stored lines and the live stream.
//
// Both handlers take their inputs in this order, and the first that fails answers: the state,
// the signed-in user (302 to the sign-in for the page, 401 for the stream), the bot id of the
// path, and for the stream the upgrade request itself (400 for no valid WebSocket upgrade, 426
// for another protocol version; and 403 when a cookie-signed-in upgrade comes from another
// origin than the service's own, against cross-site WebSocket hijacking), all before the bot is
// looked up. A missing bot and another user's bot both get a bare 404, a database error a bare
// 500 (the error is dropped, not logged); every refusal has an empty body.
//
// The stream subscribes to the bot's channel before the handshake, then sends one text message
// per entry, the entry's JSON object {"bot_id","level","message","timestamp"}, and nothing else.
// It never reads from the client. It ends when the channel closes, when this subscriber lagged
// behind (the page reconnects and reloads the stored lines), or when a send fails or takes
// longer than `send_timeout`. Entries that are already there when the stream wakes up go out
// together in one write (each its own message).

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "auth_guard.hpp"
#include "http/message.hpp"
#include "http/router.hpp"
#include "manager.hpp"
#include "pg/value.hpp"
#include "state.hpp"

namespace bot::routes {

inline constexpr std::int64_t history_limit = 200;
inline constexpr std::chrono::seconds send_timeout{10};
// At most this much of what has piled up goes out in one write.
inline constexpr std::size_t max_batch_entries = 64;
inline constexpr std::size_t max_batch_bytes = 16 * 1024;

struct LogRow {
    std::string level;
    std::string message;
    std::string created_at;  // format_time of the entry's created_at
    std::string timestamp;   // the same instant as live entries carry it, for the page's script
};

struct LogsTemplate {
    std::string bot_id;
    std::string bot_name;
    std::vector<LogRow> logs;
};

// "2026-12-20 01:02:03 UTC"
std::string format_time(pg::Timestamp t);

// The page, every value HTML-escaped.
std::string render_logs_page(const LogsTemplate& page);

// The page's Content-Security-Policy: its own script, style and stream, nothing else.
std::string content_security_policy(const Web& web);

boost::asio::awaitable<http::Reply> history(AppState state, AuthUser user, std::string bot_id);

boost::asio::awaitable<http::Reply> ws_upgrade(AppState state, AuthUser user, std::string bot_id);

boost::asio::awaitable<void> handle_ws(http::WebSocket& socket, LogReceiver receiver, std::shared_ptr<const Web> web);

// GET /bots/{id}/logs, GET /bots/{id}/logs/ws and the page's static files.
void add_log_routes(http::Router& router, const AppState& state);

}  // namespace bot::routes
