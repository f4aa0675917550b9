/*
 * Listens on a TCP endpoint and answers HTTP/1.1 requests through a router, with WebSocket
 * upgrades that either stay in the session or leave it as a bare socket. bind prepares the State,
 * run starts accept_loop on the state's strand, and an accepted connection gets a strand and a
 * coroutine of its own that loops in serve. The session map, timers and stop flags belong to the
 * state's strand, a SessionControl to its session's, and the two sides reach each other by
 * posting. stop wakes run_on_strand, which closes the acceptor, asks sessions and streams to end,
 * and waits before using force.
 */
#include "http/server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <charconv>
#include <map>
#include <optional>

#include "log/log.hpp"
#include "metrics/metrics.hpp"
#include "server_streams.hpp"

namespace http {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// I/O errors arrive as the first tuple element instead of an exception. A cancelled coroutine is
// different: its next co_await throws operation_aborted, which is why the catch clauses below
// leave that code out of the log.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// Splits at the last colon: "[::1]:8080" gives host "::1" and port 8080, while "::1:8080" is
// refused for want of brackets. Port 0 is accepted and lets the system choose a port, which
// local_endpoint() then reports.
std::expected<tcp::endpoint, ServerError> parse_endpoint(std::string_view address) {
    auto fail = [&](std::string_view why) {
        return std::unexpected(
            ServerError{ServerErrorKind::bad_address, "listen address \"" + std::string(address) + "\": " + std::string(why)});
    };
    const auto colon = address.rfind(':');
    if (colon == std::string_view::npos) return fail("needs host:port");
    auto host = address.substr(0, colon);
    const auto port_text = address.substr(colon + 1);
    unsigned port = 0;
    const auto [ptr, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    if (port_text.empty() || ec != std::errc{} || ptr != port_text.data() + port_text.size() || port > 65535)
        return fail("port must be a number from 0 to 65535");
    if (host.starts_with('[')) {
        if (!host.ends_with(']')) return fail("unclosed '[' around an IPv6 address");
        host = host.substr(1, host.size() - 2);
    } else if (host.find(':') != std::string_view::npos) {
        return fail("an IPv6 address must stand in brackets");
    }
    // No name lookup takes place: this one name is mapped to the IPv4 loopback address, and other
    // names fail in make_address.
    if (host == "localhost") host = "127.0.0.1";
    error_code parse_error;
    const auto ip = asio::ip::make_address(std::string(host), parse_error);
    if (parse_error) return fail("host must be an IP address or localhost");
    return tcp::endpoint(ip, static_cast<unsigned short>(port));
}

namespace {

// The handle through which shutdown reaches a running session. `stream` is borrowed from a
// coroutine frame and must be null before that frame's stream is destroyed, because a stop posted
// earlier may still run afterwards. `phase` tells session_stop whether the connection can be
// closed at once or has an answer to finish.
struct SessionControl {
    explicit SessionControl(asio::any_io_executor ex) : executor(std::move(ex)) {}
    asio::any_io_executor executor;  // the session's strand; every member is used there only
    beast::tcp_stream* stream = nullptr;
    asio::cancellation_signal signal;
    enum class Phase { waiting, busy, websocket } phase = Phase::waiting;
    bool stopping = false;
};

struct Metrics {
    metrics::CounterFamily requests;
    metrics::HistogramFamily durations;
    metrics::Gauge connections;
    metrics::Gauge websockets;
};

// Two layers of result: an error means registration failed, while success with an empty optional
// means metrics are switched off. The four results are checked before the last line dereferences
// them, and the first failure in that order is reported.
std::expected<std::optional<Metrics>, ServerError> make_metrics(const ServerOptions& options) {
    if (!options.metrics) return std::optional<Metrics>();
    auto& registry = *options.metrics;
    const auto& p = options.metrics_prefix;
    auto requests = registry.counter_family(p + "_requests_total", "HTTP requests answered, by route pattern, method and status.",
                                            {"route", "method", "status"});
    auto durations = registry.histogram_family(p + "_request_duration_seconds",
                                               "Time from a request's first byte to its written response.",
                                               {"route", "method"});
    auto connections = registry.gauge(p + "_connections_open", "Open HTTP connections.");
    auto websockets = registry.gauge(p + "_websockets_open", "Open WebSocket streams.");
    for (const metrics::Error* e : {requests ? nullptr : &requests.error(), durations ? nullptr : &durations.error(),
                                    connections ? nullptr : &connections.error(), websockets ? nullptr : &websockets.error()})
        if (e) return std::unexpected(ServerError{ServerErrorKind::metrics, e->text()});
    return std::optional<Metrics>(Metrics{*requests, *durations, *connections, *websockets});
}

}  // namespace

struct Server::State {
    State(asio::any_io_executor ex, Router r, ServerOptions o, std::optional<Metrics> m)
        : executor(ex),
          strand(asio::make_strand(ex)),
          acceptor(strand),
          router(std::move(r)),
          options(std::move(o)),
          metrics(std::move(m)),
          stop_timer(strand),
          drain_timer(strand) {}

    // Members are initialised in the order they are declared, so `strand` has to stand before the
    // acceptor and the timers that are built from it.
    asio::any_io_executor executor;
    asio::any_io_executor strand;
    tcp::acceptor acceptor;
    tcp::endpoint local;
    Router router;
    ServerOptions options;
    std::optional<Metrics> metrics;

    // Used on `strand` only.
    asio::steady_timer stop_timer;
    asio::steady_timer drain_timer;
    bool stop_requested = false;
    bool running = false;
    bool stopping = false;
    std::uint64_t next_id = 0;
    // An entry is added before its session is spawned and erased by the session's completion
    // handler, so an empty map means that the session coroutines have finished.
    std::map<std::uint64_t, std::shared_ptr<SessionControl>> sessions;
    // Streams that left their sessions (Reply::upgrade_socket); thread-safe on its own.
    std::shared_ptr<detail::StreamRegistry> streams;
};

namespace {

using State = Server::State;

// The duration runs up to this call, so callers decide what is measured by where they place it. A
// family that yields no series for these labels is skipped and the request goes on.
void record(State& state, const std::string& route, Method method, unsigned status,
            std::chrono::steady_clock::time_point start) {
    if (!state.metrics) return;
    const auto method_name = beast::http::to_string(method);
    const std::string_view m(method_name.data(), method_name.size());
    const auto status_text = std::to_string(status);
    if (auto c = state.metrics->requests.with({route, m, status_text})) c->inc();
    if (auto h = state.metrics->durations.with({route, m}))
        h->observe(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
}

// After an error answer the peer may still be sending; reading a little of it before closing
// keeps the kernel from resetting the connection before the answer is read.
asio::awaitable<void> linger_close(beast::tcp_stream& stream) {
    error_code ec;
    stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    // Set once, so the second covers the whole loop and not a single read. The byte count ends it
    // sooner for a peer that sends fast: after 1 MiB, plus at most the rest of the last 8 KiB
    // read.
    stream.expires_after(std::chrono::seconds(1));
    std::array<char, 8192> sink;
    for (std::size_t total = 0; total < 1024 * 1024;) {
        auto [read_error, n] = co_await stream.async_read_some(asio::buffer(sink), use_tuple);
        if (read_error) break;
        total += n;
    }
    stream.close();
}

// nullopt means closing without an answer, because the peer is gone, too slow or the session was
// cancelled. The order counts: the limits, end_of_stream and partial_message share a category with
// the syntax errors, so they must be picked out before the category test turns the remaining
// parser errors into 400.
std::optional<Status> status_for_read_error(const error_code& ec) {
    if (ec == beast::http::error::header_limit) return Status::request_header_fields_too_large;
    if (ec == beast::http::error::body_limit) return Status::payload_too_large;
    if (ec == beast::http::error::end_of_stream || ec == beast::error::timeout || ec == asio::error::operation_aborted ||
        ec == asio::error::connection_reset || ec == asio::error::eof || ec == beast::http::error::partial_message)
        return std::nullopt;
    if (ec.category() == beast::http::make_error_code(beast::http::error::bad_target).category()) return Status::bad_request;
    return std::nullopt;
}

// Callers leave the session loop afterwards, since the start of a next request can no longer be
// found in the input; the answer therefore announces the close. These answers do not pass through
// record(), so the request metrics leave them out.
asio::awaitable<void> write_error(State& state, beast::tcp_stream& stream, Status status) {
    auto response = respond(status);
    response.keep_alive(false);
    stream.expires_after(state.options.write_timeout);
    auto [ec, n] = co_await beast::http::async_write(stream, response, use_tuple);
    (void)n;
    if (!ec) co_await linger_close(stream);
}

// Runs the handshake and then the handler inside the session. The TCP stream moves into `ws`, a
// local of this coroutine, so control.stream has to follow it there and be cleared on the way out.
// The new phase makes session_stop cancel the coroutine at once, as a stream has no answer whose
// end could be awaited.
asio::awaitable<void> run_websocket(State& state, SessionControl& control, beast::tcp_stream& stream, Context& ctx,
                                    WebSocketHandler handler, std::chrono::steady_clock::time_point start) {
    WebSocket ws(std::move(stream));
    control.stream = &beast::get_lowest_layer(ws);
    control.phase = SessionControl::Phase::websocket;
    // The stream's own timers stay off: a live stream has no idle deadline, and writes are
    // bounded through the TCP layer (send_text).
    beast::websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = beast::websocket::stream_base::none();
    timeouts.idle_timeout = beast::websocket::stream_base::none();
    timeouts.keep_alive_pings = false;
    ws.set_option(timeouts);
    // With the WebSocket timers off, this TCP deadline is what bounds the handshake. It is lifted
    // right after, or it would cut off a live stream.
    beast::get_lowest_layer(ws).expires_after(state.options.write_timeout);
    auto [ec] = co_await ws.async_accept(ctx.request, use_tuple);
    beast::get_lowest_layer(ws).expires_never();
    if (ec) {
        logging::debug("websocket handshake failed", {{"route", ctx.route}, {"error", ec.message()}});
        control.stream = nullptr;
        co_return;
    }
    // Recorded at the handshake, so the duration excludes the life of the stream.
    record(state, ctx.route, ctx.request.method(), 101, start);
    // The handler has what it needs of the request; its headers (tokens, cookies) would only
    // sit in memory for the life of the stream.
    ctx.request = {};
    if (state.metrics) state.metrics->websockets.inc();
    // Failures derived from std::exception end in the clauses below and fall through to the
    // cleanup, which keeps the gauge's inc and dec paired. The stopping test covers a stop that
    // was posted while the handshake was under way.
    try {
        if (!control.stopping) co_await handler(ws);
    } catch (const boost::system::system_error& e) {
        if (e.code() != asio::error::operation_aborted)
            logging::error("websocket handler failed", {{"route", ctx.route}, {"error", e.what()}});
    } catch (const std::exception& e) {
        logging::error("websocket handler failed", {{"route", ctx.route}, {"error", e.what()}});
    }
    handler = nullptr;  // release what the handler holds before the connection goes
    if (state.metrics) state.metrics->websockets.dec();
    control.stream = nullptr;
    error_code ignored;
    beast::get_lowest_layer(ws).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws).close();
}

// The handshake over the session's own stream, then the bare socket goes to `handler`; the
// WebSocket layer's state lives only for the handshake.
asio::awaitable<void> hand_over(State& state, beast::tcp_stream& stream, Context& ctx, SocketHandler handler,
                                std::chrono::steady_clock::time_point start) {
    // Declared outside the block so that the result outlives `ws`. The block ends first because
    // `ws` refers to `stream`, whose socket is released further down.
    error_code ec;
    {
        beast::websocket::stream<beast::tcp_stream&> ws(stream);
        beast::websocket::stream_base::timeout timeouts{};
        timeouts.handshake_timeout = beast::websocket::stream_base::none();
        timeouts.idle_timeout = beast::websocket::stream_base::none();
        timeouts.keep_alive_pings = false;
        ws.set_option(timeouts);
        stream.expires_after(state.options.write_timeout);
        auto [accept_error] = co_await ws.async_accept(ctx.request, use_tuple);
        ec = accept_error;
        stream.expires_never();
    }
    if (ec) {
        logging::debug("websocket handshake failed", {{"route", ctx.route}, {"error", ec.message()}});
        co_return;
    }
    record(state, ctx.route, ctx.request.method(), 101, start);
    // drain() looks at the registry's size as well as at the session map. The lease is taken here,
    // before this session returns and its map entry is erased.
    UpgradedSocket upgraded{stream.release_socket(), state.streams->lease()};
    handler(std::move(upgraded));
}

// One pass of the loop handles one request. The buffer lives across passes because a read may
// bring in bytes of the next request; the parser is new each time. Leaving the loop ends the
// session, and the connection closes when the caller's stream is destroyed.
asio::awaitable<void> serve(State& state, SessionControl& control, beast::tcp_stream& stream) {
    const auto& options = state.options;
    error_code endpoint_error;
    const auto remote = stream.socket().remote_endpoint(endpoint_error);
    beast::flat_buffer buffer;
    bool first = true;
    for (;;) {
        // While waiting, a stop closes the stream; while busy, it just sets the flag so that the
        // answer still goes out. A stop that arrives during the final write, after keep_alive was
        // computed, is caught by the test below.
        control.phase = SessionControl::Phase::waiting;
        if (control.stopping) break;
        // Leftover bytes mean that a pipelined request has already begun, so there is nothing to
        // wait for. Otherwise the first bytes are read apart from the header: idle time then has
        // its own limit and stays out of the duration measured from `start`. A fresh connection
        // gets the header timeout here instead of the idle one.
        if (buffer.size() == 0) {
            stream.expires_after(first ? options.header_timeout : options.idle_timeout);
            auto [ec, n] = co_await stream.async_read_some(buffer.prepare(4096), use_tuple);
            if (ec) break;
            buffer.commit(n);
        }
        control.phase = SessionControl::Phase::busy;
        const auto start = std::chrono::steady_clock::now();

        beast::http::request_parser<beast::http::string_body> parser;
        // The parser takes a 32-bit limit. Clamping keeps a larger option value from wrapping
        // round to a small one.
        parser.header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(options.header_limit, UINT32_MAX)));
        parser.body_limit(options.body_limit);
        stream.expires_after(options.header_timeout);
        {
            auto [ec, n] = co_await beast::http::async_read_header(stream, buffer, parser, use_tuple);
            (void)n;
            if (ec) {
                if (const auto status = status_for_read_error(ec)) co_await write_error(state, stream, *status);
                break;
            }
        }
        // A request without a body is complete once its header is read and skips this block.
        if (!parser.is_done()) {
            const auto& header = parser.get();
            const auto expect = header[Field::expect];
            // A client that sent this header may hold its body back until the interim answer
            // arrives, so it must go out before the body is read. The text is static, which keeps
            // it alive through the asynchronous write.
            if (beast::iequals(expect, "100-continue")) {
                static constexpr std::string_view go_on = "HTTP/1.1 100 Continue\r\n\r\n";
                stream.expires_after(options.write_timeout);
                auto [ec, n] = co_await asio::async_write(stream, asio::buffer(go_on.data(), go_on.size()), use_tuple);
                (void)n;
                if (ec) break;
            }
            stream.expires_after(options.body_timeout);
            auto [ec, n] = co_await beast::http::async_read(stream, buffer, parser, use_tuple);
            (void)n;
            if (ec) {
                if (const auto status = status_for_read_error(ec)) co_await write_error(state, stream, *status);
                break;
            }
        }
        // No stream deadline applies while the handler works; the write further down sets a new
        // one.
        stream.expires_never();

        Context ctx{parser.release(), {}, {}, remote};
        // Read before the handler gets ctx, so nothing done to the request there can change
        // whether the connection stays open.
        const bool wants_keep_alive = ctx.request.keep_alive();
        const auto target = ctx.request.target();
        auto match = state.router.match(ctx.request.method(), std::string_view(target.data(), target.size()));
        // The pattern, not the requested path, becomes the metric label, and misses share one
        // word. Clients therefore cannot create new series by inventing paths.
        ctx.route = match.status == Status::ok ? match.pattern : "unmatched";
        ctx.params = std::move(match.params);
        // Filled on one of several paths and written further down. An exception just prepares the
        // 500 in its catch clause, because co_await is not allowed inside one.
        std::optional<Reply> reply;
        if (match.status == Status::ok) {
            try {
                reply.emplace(co_await (*match.handler)(ctx));
            } catch (const std::exception& e) {
                logging::error("request handler failed", {{"route", ctx.route}, {"error", e.what()}});
                reply.emplace(respond(Status::internal_server_error));
            }
        } else {
            reply.emplace(respond(match.status));
            if (match.status == Status::method_not_allowed) reply->response().set(Field::allow, match.allow);
        }

        if (reply->is_upgrade()) {
            if (!control.stopping) {
                // A stream lives long and never reads through this buffer: give its memory back.
                buffer.clear();
                buffer.shrink_to_fit();
                co_await run_websocket(state, control, stream, ctx, reply->take_upgrade(), start);
                co_return;
            }
            // Goes on as an ordinary answer. Since stopping is set, keep_alive comes out false
            // below and the session ends after the write.
            reply.emplace(respond(Status::service_unavailable));
        }
        if (reply->is_socket_upgrade()) {
            if (!control.stopping) {
                buffer.clear();
                buffer.shrink_to_fit();
                co_await hand_over(state, stream, ctx, reply->take_socket_upgrade(), start);
                co_return;
            }
            reply.emplace(respond(Status::service_unavailable));
        }

        auto& response = reply->response();
        // The version comes first because keep_alive() chooses the Connection header by it, and
        // prepare_payload() consults it too when it sets the length fields.
        response.version(11);
        const bool keep_alive = wants_keep_alive && !control.stopping;
        response.keep_alive(keep_alive);
        response.prepare_payload();
        stream.expires_after(options.write_timeout);
        auto [ec, n] = co_await beast::http::async_write(stream, response, use_tuple);
        (void)n;
        // Placed after the write so that the duration includes it; a failed write is counted as
        // well, under the status that was meant to be sent.
        record(state, ctx.route, ctx.request.method(), response.result_int(), start);
        if (ec) break;
        if (!keep_alive) {
            error_code ignored;
            stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
            break;
        }
        first = false;
    }
}

// The shared pointers are taken by value and live in the coroutine frame, which keeps State and
// SessionControl alive for the references that serve and its callees use.
asio::awaitable<void> session(std::shared_ptr<State> state, std::shared_ptr<SessionControl> control, tcp::socket socket) {
    beast::tcp_stream stream(std::move(socket));
    control->stream = &stream;
    if (state->metrics) state->metrics->connections.inc();
    try {
        co_await serve(*state, *control, stream);
    } catch (const boost::system::system_error& e) {
        if (e.code() != asio::error::operation_aborted)
            logging::error("http session failed", {{"server", state->options.name}, {"error", e.what()}});
    } catch (const std::exception& e) {
        logging::error("http session failed", {{"server", state->options.name}, {"error", e.what()}});
    }
    // Nothing suspends between here and the end, so a stop posted to this strand runs either
    // before this point or after it, when it finds null instead of a dead stream.
    control->stream = nullptr;
    if (state->metrics) state->metrics->connections.dec();
}

// The gentle form closes a connection that waits for a request, cancels a WebSocket and lets a
// busy one finish its answer. With `force`, the coroutine is cancelled and the stream closed in
// whatever phase it is. The work is posted because the members belong to the session's strand; the
// captured pointer keeps them valid if the session ends first.
void session_stop(const std::shared_ptr<SessionControl>& control, bool force) {
    asio::post(control->executor, [control, force] {
        control->stopping = true;
        if (control->phase == SessionControl::Phase::websocket || force) control->signal.emit(asio::cancellation_type::terminal);
        if ((control->phase == SessionControl::Phase::waiting || force) && control->stream) control->stream->close();
    });
}

asio::awaitable<void> accept_loop(std::shared_ptr<State> state) {
    for (;;) {
        // The new socket is created on a strand of its own, so one session's steps never overlap
        // while different sessions can run in parallel on a multi-threaded executor.
        auto [ec, socket] = co_await state->acceptor.async_accept(asio::make_strand(state->executor), use_tuple);
        // Tested before the error, so a connection accepted just as the server stops is dropped,
        // its socket closing when it goes out of scope.
        if (state->stopping) break;
        if (ec) {
            if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) break;
            // Out of descriptors and the like: wait a moment instead of spinning.
            logging::warn("accept failed", {{"server", state->options.name}, {"error", ec.message()}});
            asio::steady_timer pause(state->strand, std::chrono::milliseconds(100));
            co_await pause.async_wait(use_tuple);
            continue;
        }
        auto control = std::make_shared<SessionControl>(socket.get_executor());
        const auto id = state->next_id++;
        state->sessions.emplace(id, control);
        // The completion handler does not run on the state's strand, so it posts there before
        // touching the map. During shutdown the last session to leave cancels the drain timer,
        // which wakes drain() early.
        asio::co_spawn(control->executor, session(state, control, std::move(socket)),
                       asio::bind_cancellation_slot(control->signal.slot(), [state, id](std::exception_ptr) {
                           asio::post(state->strand, [state, id] {
                               state->sessions.erase(id);
                               if (state->stopping && state->sessions.empty()) state->drain_timer.cancel();
                           });
                       }));
    }
}

// Waits on the drain timer until every session is gone or `bound` passed; true when all are gone.
asio::awaitable<bool> drain(State& state, std::chrono::steady_clock::duration bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    const auto done = [&] { return state.sessions.empty() && state.streams->size() == 0; };
    // Cancelling the timer is just a wake-up, so the condition is tested again after it. The
    // deadline is fixed beforehand and repeated wake-ups cannot extend it. Cancels are posted to
    // this same strand, so none can slip in between the test and the start of the wait.
    while (!done() && std::chrono::steady_clock::now() < deadline) {
        state.drain_timer.expires_at(deadline);
        co_await state.drain_timer.async_wait(use_tuple);
    }
    co_return done();
}

asio::awaitable<void> run_on_strand(std::shared_ptr<State> state) {
    // The flag is never reset: a second run() returns at once, also after the server has stopped.
    if (state->running) co_return;
    state->running = true;
    const auto address = state->local.address().to_string() + ":" + std::to_string(state->local.port());
    logging::info("http server listening", {{"server", state->options.name}, {"address", address}});
    asio::co_spawn(state->strand, accept_loop(state), asio::detached);
    // Cancelling a timer nobody waits on has no effect, so a stop() that came before run() is
    // remembered in this flag. Otherwise the timer, set never to expire, serves as an event that
    // stop() triggers.
    if (!state->stop_requested) {
        state->stop_timer.expires_at(asio::steady_timer::time_point::max());
        co_await state->stop_timer.async_wait(use_tuple);
    }
    // Woken by stop() or by cancellation of run(); the rest must run to the end either way.
    co_await asio::this_coro::reset_cancellation_state();
    // accept_loop reads this when the closed acceptor ends its pending accept, and the session
    // completion handlers read it to decide whether to wake drain().
    state->stopping = true;
    error_code ignored;
    state->acceptor.close(ignored);
    // session_stop merely posts, so the map does not change during this loop.
    for (const auto& [id, control] : state->sessions) session_stop(control, false);
    state->streams->stop_all();
    // Two rounds: a gentle stop with the configured grace, then force with two more seconds. What
    // remains after that is logged and no longer waited for.
    if (!co_await drain(*state, state->options.shutdown_grace)) {
        for (const auto& [id, control] : state->sessions) session_stop(control, true);
        if (!co_await drain(*state, std::chrono::seconds(2)))
            logging::warn("connections left open after shutdown",
                          {{"server", state->options.name}, {"count", state->sessions.size()},
                           {"streams", state->streams->size()}});
    }
    logging::info("http server stopped", {{"server", state->options.name}});
}

}  // namespace

std::expected<Server, ServerError> Server::bind(asio::any_io_executor executor, std::string_view address, Router router,
                                                ServerOptions options) {
    auto endpoint = parse_endpoint(address);
    if (!endpoint) return std::unexpected(endpoint.error());
    return bind(std::move(executor), *endpoint, std::move(router), std::move(options));
}

std::expected<Server, ServerError> Server::bind(asio::any_io_executor executor, const tcp::endpoint& endpoint,
                                                Router router, ServerOptions options) {
    auto metric_set = make_metrics(options);
    if (!metric_set) return std::unexpected(metric_set.error());
    // make_metrics had to run first, since `options` is moved from here.
    auto state = std::make_shared<State>(executor, std::move(router), std::move(options), std::move(*metric_set));
    std::optional<metrics::Gauge> connections, websockets;
    if (state->metrics) connections = state->metrics->connections, websockets = state->metrics->websockets;
    // State owns the registry, so a strong pointer in the callback would form a cycle and neither
    // would be freed. The callback posts because the timer belongs to the state's strand.
    state->streams = std::make_shared<detail::StreamRegistry>(
        connections, websockets, [weak = std::weak_ptr<State>(state)] {
            if (auto s = weak.lock()) asio::post(s->strand, [s] { s->drain_timer.cancel(); });
        });
    const auto where = endpoint.address().to_string() + ":" + std::to_string(endpoint.port());
    error_code ec;
    // Captures `ec` by reference and so reports the error of whichever step failed last.
    auto fail = [&](std::string_view step) {
        return std::unexpected(
            ServerError{ServerErrorKind::bind_failed, std::string(step) + " " + where + ": " + ec.message()});
    };
    if (state->acceptor.open(endpoint.protocol(), ec); ec) return fail("cannot open a socket for");
    // Has to come before bind() to have an effect on it.
    if (state->acceptor.set_option(asio::socket_base::reuse_address(true), ec); ec) return fail("cannot set options on");
    if (state->acceptor.bind(endpoint, ec); ec) return fail("cannot bind");
    if (state->acceptor.listen(asio::socket_base::max_listen_connections, ec); ec) return fail("cannot listen on");
    // Asks the socket instead of copying `endpoint`: with port 0 the real port is known just now.
    state->local = state->acceptor.local_endpoint(ec);
    if (ec) return fail("cannot read the address of");
    return Server(std::move(state));
}

tcp::endpoint Server::local_endpoint() const { return state_->local; }

// A plain function that returns an awaitable, not a coroutine. The shared pointer is copied before
// it returns, so the awaitable does not depend on this Server object staying alive.
asio::awaitable<void> Server::run() {
    auto state = state_;
    return asio::co_spawn(state->strand, run_on_strand(state), asio::use_awaitable);
}

// Posting lets this be called from another thread, and before run() as well. Calling it again sets
// the same flag and cancels a timer that no longer has a waiter. It returns without waiting for
// the shutdown, whose end is the completion of run().
void Server::stop() const {
    asio::post(state_->strand, [state = state_] {
        state->stop_requested = true;
        state->stop_timer.cancel();
    });
}

}  // namespace http
