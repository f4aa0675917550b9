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
// The stream subscribes to the bot's channel before the handshake; what it then sends and when it
// ends: routes/log_stream.hpp (`handle_ws`).

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "auth_guard.hpp"
#include "db.hpp"
#include "http/message.hpp"
#include "http/router.hpp"
#include "manager.hpp"
#include "pg/value.hpp"
#include "state.hpp"

namespace bot::routes {

inline constexpr std::int64_t history_limit = 200;
inline constexpr std::chrono::seconds send_timeout{10};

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
// The same page for stored entries as `history` turns them into LogRows, written straight from
// the entries.
std::string render_logs_page(std::string_view bot_id, std::string_view bot_name, std::span<const BotLog> logs);
std::string render_logs_page(std::string_view bot_id, std::string_view bot_name, std::span<const LogLine> logs);

// The page's Content-Security-Policy: its own script, style and stream, nothing else.
std::string content_security_policy(const Web& web);

boost::asio::awaitable<http::Reply> history(AppState state, AuthUser user, std::string bot_id);

boost::asio::awaitable<http::Reply> ws_upgrade(AppState state, AuthUser user, std::string bot_id);

// GET /bots/{id}/logs, GET /bots/{id}/logs/ws and the page's static files.
void add_log_routes(http::Router& router, const AppState& state);

}  // namespace bot::routes
