/*
 * Serves a bot's stored log lines as an HTML page and hands its live stream to `handle_ws`. Each
 * bot route authenticates, reads the path id and then calls `history` or `ws_upgrade`, which ask
 * the database for the bot together with the user's `sub`, so ownership is settled in the query.
 * The page is rendered from one compiled template shared by all requests, and its security policy
 * is built from the public origin in the shared `Web`. The script and style the page loads are
 * separate routes that need no sign-in.
 */
#include "routes/logs.hpp"

#include "time_text.hpp"

#include <optional>

#include "assets.hpp"
#include "db.hpp"
#include "http/request.hpp"
#include "http/websocket.hpp"
#include "lua/api.hpp"
#include "page_template.hpp"
#include "routes/log_stream.hpp"

namespace bot::routes {

namespace {

// Wraps the page and also the redirect to the sign-in, so that a cached redirect cannot keep
// sending a user away who has signed in since.
http::ServerResponse with_no_store(http::ServerResponse response) {
    response.set(http::Field::cache_control, "no-store");
    return response;
}

http::Reply bare(http::Status status) { return http::respond(status); }

// The ws:// or wss:// form of an http(s) origin.
std::string stream_origin(std::string_view origin) {
    if (origin.starts_with("https://")) return "wss://" + std::string(origin.substr(8));
    if (origin.starts_with("http://")) return "ws://" + std::string(origin.substr(7));
    return std::string(origin);
}

// A browser may keep the file for 300 seconds, so after a deployment a page can run with the
// previous script or style for up to five minutes. `nosniff` holds the browser to the content type
// given here.
http::Reply static_file(std::string_view body, std::string_view content_type) {
    auto response = http::respond(http::Status::ok, std::string(body), content_type);
    response.set(http::Field::cache_control, "public, max-age=300");
    response.set("X-Content-Type-Options", "nosniff");
    return response;
}

}  // namespace

// The text is formed with a stack buffer and returned as an owning string, so nothing refers to
// `out` after the return.
std::string format_time(pg::Timestamp t) {
    char out[time_text_capacity];
    return std::string(write_page_time(out, utc_fields(t)));
}

namespace {

// A function-local static: parsed at the first call, once even when several io threads arrive
// together, and read-only afterwards.
const PageTemplate& logs_page() {
    // The template is compiled in and covered by the page's tests: a parse error cannot reach a
    // running service.
    static const PageTemplate compiled = PageTemplate::parse(assets::logs_page_template()).value();
    return compiled;
}

}  // namespace

std::string render_logs_page(const LogsTemplate& page) { return logs_page().render(page); }

std::string render_logs_page(std::string_view bot_id, std::string_view bot_name, std::span<const BotLog> logs) {
    return logs_page().render(bot_id, bot_name, logs);
}

// The overload `history` uses; the query result behind the span has to live until the call
// returns.
std::string render_logs_page(std::string_view bot_id, std::string_view bot_name, std::span<const LogLine> logs) {
    return logs_page().render(bot_id, bot_name, logs);
}

std::string content_security_policy(const Web& web) {
    return "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self' " +
           stream_origin(web.public_origin) + "; form-action 'self'; base-uri 'none'; frame-ancestors 'none'";
}

boost::asio::awaitable<http::Reply> history(AppState state, AuthUser user, std::string bot_id) {
    // The ownership check and the list in one round trip; the list is read only for the owner,
    // and the database session is back in the pool before the page is written.
    auto found = co_await get_bot_log_lines_owned(state.db, bot_id, user.claims.sub, history_limit);
    // Two layers of result: the outer one is empty on a database error (500), the inner one when
    // no bot matches both the id and the user (404).
    if (!found) co_return bare(http::Status::internal_server_error);
    if (!*found) co_return bare(http::Status::not_found);

    // The page's rows (LogRow: level, message, format_time, the live form of the time) are
    // written straight from the query's result, in list_logs' order.
    auto response =
        http::respond(http::Status::ok, render_logs_page(bot_id, (*found)->bot.name, (*found)->logs.lines),
                      "text/html; charset=utf-8");
    response.set("Content-Security-Policy", content_security_policy(*state.web));
    response.set("X-Content-Type-Options", "nosniff");
    // Requests to other sites carry no referrer, so the bot id in this page's path stays within
    // the service.
    response.set("Referrer-Policy", "same-origin");
    co_return with_no_store(std::move(response));
}

boost::asio::awaitable<http::Reply> ws_upgrade(AppState state, AuthUser user, std::string bot_id) {
    {
        // The inner block ends the bot row's life before the subscription starts; only its
        // existence matters here.
        auto bot = co_await get_bot_owned(state.db, bot_id, user.claims.sub);
        if (!bot) co_return bare(http::Status::internal_server_error);
        if (!*bot) co_return bare(http::Status::not_found);
    }
    // Subscribed before the reply is returned, so entries logged during the handshake wait in the
    // receiver instead of being missed.
    LogReceiver receiver = co_await state.bot_manager->subscribe_logs(bot_id);
    // The callback can run after this coroutine has ended, so it owns what it uses. It moves its
    // captures out, hence `mutable`, and is good for one call.
    co_return http::Reply::upgrade_socket([receiver = std::move(receiver), manager = state.bot_manager,
                                           bot_id = std::move(bot_id), web = state.web](http::UpgradedSocket socket) mutable {
        handle_ws(std::move(socket), std::move(receiver), *manager, std::move(bot_id), std::move(web));
    });
}

// The handlers capture `state` by value because they outlive this call and its reference
// parameter.
void add_log_routes(http::Router& router, const AppState& state) {
    router
        .add(http::Method::get, "/bots/{id}/logs",
             [state](http::Context& ctx) -> boost::asio::awaitable<http::Reply> {
                 auto signed_in = co_await authenticate(state, ctx.request, WhenSignedOut::redirect_to_login);
                 if (!signed_in) co_return with_no_store(std::move(signed_in.error()));
                 auto id = ctx.params.get("id");
                 if (!id) co_return bare(http::Status::not_found);
                 co_return co_await history(state, std::move(signed_in->user), std::string(*id));
             })
        .value();
    router
        .add(http::Method::get, "/bots/{id}/logs/ws",
             [state](http::Context& ctx) -> boost::asio::awaitable<http::Reply> {
                 // 401 instead of a redirect, since a browser's WebSocket does not follow one to a
                 // sign-in page.
                 auto signed_in = co_await authenticate(state, ctx.request, WhenSignedOut::unauthorized);
                 if (!signed_in) co_return std::move(signed_in.error());
                 auto id = ctx.params.get("id");
                 if (!id) co_return bare(http::Status::not_found);
                 if (auto refusal = http::websocket_refusal(ctx.request)) co_return std::move(*refusal);
                 // A browser attaches the cookie to a WebSocket opened by another site's page, so
                 // a cookie needs a matching Origin and a missing one is refused too. A bearer
                 // token is added by the client itself, so those clients may leave Origin out.
                 if (signed_in->via == Credential::session_cookie) {
                     auto origin = http::header(ctx.request, "Origin");
                     if (!origin || *origin != state.web->public_origin) co_return bare(http::Status::forbidden);
                 }
                 co_return co_await ws_upgrade(state, std::move(signed_in->user), std::string(*id));
             })
        .value();
    router
        .add(http::Method::get, "/static/logs.js",
             [](http::Context&) -> boost::asio::awaitable<http::Reply> {
                 co_return static_file(assets::logs_script(), "text/javascript; charset=utf-8");
             })
        .value();
    router
        .add(http::Method::get, "/static/logs.css",
             [](http::Context&) -> boost::asio::awaitable<http::Reply> {
                 co_return static_file(assets::logs_style(), "text/css; charset=utf-8");
             })
        .value();
}

}  // namespace bot::routes
