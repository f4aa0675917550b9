/*
 * Runs the whole server over loopback sockets: routing and keep-alive, size limits, timeouts,
 * shutdown, bind errors and WebSocket upgrades. Most tests start a TestServer, whose two threads
 * run the handlers, while the test thread plays a blocking client. Handlers signal back through
 * promises and atomics, so a test can act at a known point in a request. Objects that handlers
 * refer to are declared before the server, so they outlive its threads.
 */
#include "http/server.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <atomic>

#include <boost/beast/core/buffers_to_string.hpp>

#include "http/request.hpp"
#include "http/websocket.hpp"
#include "log/log.hpp"
#include "metrics/metrics.hpp"
#include "server_fixture.hpp"

namespace {

using namespace http_test;
using Awaitable = asio::awaitable<http::Reply>;

// Suspends the calling coroutine for `d` (cancellable).
asio::awaitable<boost::system::error_code> pause(std::chrono::steady_clock::duration d) {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    // as_tuple returns a cancellation as an error code instead of throwing it, so the code after a
    // cancelled pause still runs; the "/ws" handler sets its promise there.
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return ec;
}

// Three routes that show a decoded parameter, the request body and a failing handler. Each value()
// call makes a refused route fail the test at once.
http::Router echo_router() {
    http::Router router;
    router
        .add(http::Method::get, "/bots/{id}/logs",
             [](http::Context& ctx) -> Awaitable {
                 // The parameter can be dereferenced unchecked, because this handler runs only
                 // when the pattern with {id} has matched.
                 co_return http::respond(http::Status::ok, "bot " + std::string(*ctx.params.get("id")), "text/plain");
             })
        .value();
    router
        .add(http::Method::post, "/echo",
             [](http::Context& ctx) -> Awaitable {
                 co_return http::respond(http::Status::ok, ctx.request.body(), "application/octet-stream");
             })
        .value();
    router.add(http::Method::get, "/throws", [](http::Context&) -> Awaitable {
        throw std::runtime_error("boom");
        // Never reached, but co_return is what makes this lambda a coroutine, so the exception
        // appears when the server awaits it and not when it calls it.
        co_return http::respond(http::Status::ok);
    }).value();
    return router;
}

TEST(Server, RoutesOverLoopbackAndReusesKeptAliveConnections) {
    metrics::Registry registry;
    // The registry is declared first because the server keeps using it until its threads have
    // ended.
    TestServer server(echo_router(), {.metrics = &registry});
    asio::io_context client;
    auto socket = connect(client, server.port());
    beast::flat_buffer buffer;

    struct Case {
        http::ServerRequest request;
        http::Status status;
        // Null means that the answer must echo the request's own body.
        const char* body;
    };
    http::ServerRequest post(http::Method::post, "/echo", 11);
    post.body() = std::string(100000, 'x');
    const Case cases[] = {
        {get("/bots/a%20b/logs"), http::Status::ok, "bot a b"},
        {get("/bots/a%2Fb/logs?x=1"), http::Status::ok, "bot a/b"},
        {get("/bots//logs"), http::Status::not_found, ""},
        {get("/bots/%zz/logs"), http::Status::bad_request, ""},
        {http::ServerRequest(http::Method::put, "/echo", 11), http::Status::method_not_allowed, ""},
        {post, http::Status::ok, nullptr},
    };
    // All on one connection: every answer keeps it alive, errors of routing included.
    for (const auto& c : cases) {
        // roundtrip takes its request by value, so c.request still holds the body for the
        // comparison below.
        const auto response = roundtrip(socket, buffer, c.request);
        EXPECT_EQ(response.result(), c.status) << c.request.target();
        EXPECT_TRUE(response.keep_alive()) << c.request.target();
        EXPECT_EQ(response.body(), c.body ? std::string(c.body) : c.request.body()) << c.request.target();
    }

    auto closing = get("/bots/x/logs");
    // Asks for Connection: close; the server must answer first and close afterwards.
    closing.keep_alive(false);
    const auto last = roundtrip(socket, buffer, closing);
    EXPECT_EQ(last.result(), http::Status::ok);
    EXPECT_FALSE(last.keep_alive());
    EXPECT_TRUE(closed_by_peer(socket));

    const auto text = registry.render();
    // The label is the pattern, not the target, so three requests share one series: "a%20b",
    // "a%2Fb" and the closing "x". Requests that reach no handler, the 404 and the 405 below, are
    // counted as "unmatched".
    EXPECT_NE(text.find("http_requests_total{route=\"/bots/{id}/logs\",method=\"GET\",status=\"200\"} 3\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("http_requests_total{route=\"unmatched\",method=\"GET\",status=\"404\"} 1\n"), std::string::npos);
    EXPECT_NE(text.find("http_requests_total{route=\"unmatched\",method=\"PUT\",status=\"405\"} 1\n"), std::string::npos);
    EXPECT_NE(text.find("http_request_duration_seconds_count{route=\"/echo\",method=\"POST\"} 1\n"), std::string::npos);
    EXPECT_NE(text.find("# TYPE http_connections_open gauge"), std::string::npos);
}

TEST(Server, AHandlerThatThrowsGets500AndALogLine) {
    // Made before the server starts, so it is in place when the handler fails.
    logging::Capture capture;
    TestServer server(echo_router());
    asio::io_context client;
    auto socket = connect(client, server.port());
    beast::flat_buffer buffer;
    EXPECT_EQ(roundtrip(socket, buffer, get("/throws")).result(), http::Status::internal_server_error);
    EXPECT_EQ(roundtrip(socket, buffer, get("/bots/x/logs")).result(), http::Status::ok);  // connection survives
    bool logged = false;
    // A single event has to carry the message, the exception's text and the route together.
    for (const auto& e : capture.events())
        if (e.message == "request handler failed" && e.field("error") == "boom" && e.field("route") == "/throws") logged = true;
    EXPECT_TRUE(logged);
}

TEST(Server, OversizedOrMalformedRequestsGetAnErrorAndTheConnectionCloses) {
    // The limits are small, so that 2000 bytes exceed either of them.
    TestServer server(echo_router(), {.header_limit = 1024, .body_limit = 1000});
    struct Case {
        const char* name;
        std::string wire;
        unsigned status;
    };
    // The two requests that declare 5000 bytes never send them, so the 413 must come from the
    // header alone. The chunked one declares no total: 7d0 is hexadecimal for 2000, and the limit
    // can only be noticed while reading. The requests are raw text because a client library would
    // not write the malformed ones.
    const Case cases[] = {
        {"header too large", "GET /bots/x/logs HTTP/1.1\r\nHost: h\r\nX-Big: " + std::string(2000, 'a') + "\r\n\r\n", 431},
        {"declared body too large", "POST /echo HTTP/1.1\r\nHost: h\r\nContent-Length: 5000\r\n\r\n", 413},
        {"100-continue refused early",
         "POST /echo HTTP/1.1\r\nHost: h\r\nContent-Length: 5000\r\nExpect: 100-continue\r\n\r\n", 413},
        {"chunked body too large",
         "POST /echo HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n7d0\r\n" + std::string(2000, 'b') + "\r\n0\r\n\r\n",
         413},
        {"garbage", "NOT HTTP AT ALL\r\n\r\n", 400},
        {"bad content-length", "POST /echo HTTP/1.1\r\nHost: h\r\nContent-Length: x\r\n\r\n", 400},
    };
    for (const auto& c : cases) {
        // Each case needs its own connection, since the server closes it after the error.
        asio::io_context client;
        auto socket = connect(client, server.port());
        asio::write(socket, asio::buffer(c.wire));
        beast::flat_buffer buffer;
        const auto response = read_response(socket, buffer);
        EXPECT_EQ(response.result_int(), c.status) << c.name;
        EXPECT_FALSE(response.keep_alive()) << c.name;
        EXPECT_TRUE(response.body().empty()) << c.name;
        EXPECT_TRUE(closed_by_peer(socket)) << c.name;
    }
    // A body at the limit passes, also after an interim 100 Continue.
    asio::io_context client;
    auto socket = connect(client, server.port());
    // Exactly 1000 bytes, equal to the limit, which is therefore inclusive. The body is held back
    // until the server has agreed to take it.
    const std::string head = "POST /echo HTTP/1.1\r\nHost: h\r\nContent-Length: 1000\r\nExpect: 100-continue\r\n\r\n";
    asio::write(socket, asio::buffer(head));
    beast::flat_buffer buffer;
    beast::http::response<beast::http::empty_body> interim;
    beast::http::response_parser<beast::http::empty_body> interim_parser;
    // Reads only the header of the interim answer, as a 100 has no body and the real response
    // follows on the same connection.
    beast::http::read_header(socket, buffer, interim_parser);
    EXPECT_EQ(interim_parser.get().result(), http::Status::continue_);
    asio::write(socket, asio::buffer(std::string(1000, 'c')));
    // Uses the same buffer as the interim read, which may already hold bytes of what follows.
    const auto response = read_response(socket, buffer);
    EXPECT_EQ(response.result(), http::Status::ok);
    EXPECT_EQ(response.body(), std::string(1000, 'c'));
}

TEST(Server, SlowClientsAreCutOffInEveryPhase) {
    // All three limits are equally short, so whichever phase a case stalls in, the cut comes long
    // before the client's own 30 s read timeout.
    TestServer server(echo_router(), {.header_timeout = 200ms, .body_timeout = 200ms, .idle_timeout = 200ms});
    struct Case {
        const char* name;
        std::string wire;  // sent, and then nothing more
        // Set only for the case that sends a complete request and therefore gets a response before
        // it goes quiet.
        bool answered_first;
    };
    const Case cases[] = {
        {"silent after connect", "", false},
        {"half a header", "GET /bots/x/logs HTTP/1.1\r\nHost:", false},
        {"half a body", "POST /echo HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\nabc", false},
        {"idle after a request", "GET /bots/x/logs HTTP/1.1\r\nHost: h\r\n\r\n", true},
    };
    for (const auto& c : cases) {
        asio::io_context client;
        auto socket = connect(client, server.port());
        if (!c.wire.empty()) asio::write(socket, asio::buffer(c.wire));
        if (c.answered_first) {
            beast::flat_buffer buffer;
            EXPECT_EQ(read_response(socket, buffer).result(), http::Status::ok) << c.name;
            // Leftover bytes would sit in this buffer, where closed_by_peer, which reads the
            // socket directly, would miss them.
            ASSERT_EQ(buffer.size(), 0u);
        }
        // Cut off without an answer (our read would time out after `generous` otherwise).
        EXPECT_TRUE(closed_by_peer(socket)) << c.name;
    }
}

TEST(Server, ShutdownLetsARequestInFlightFinishAndClosesIdleConnections) {
    std::promise<void> entered;
    std::atomic<bool> entered_once{false};
    http::Router router;
    router.add(http::Method::get, "/slow", [&](http::Context&) -> Awaitable {
        // Setting a promise twice throws, so the exchange lets only the first call through.
        if (!entered_once.exchange(true)) entered.set_value();
        // Keeps the request in flight long enough for the stop below to arrive while it is
        // running.
        co_await pause(300ms);
        co_return http::respond(http::Status::ok, "done", "text/plain");
    }).value();
    router.add(http::Method::get, "/fast", [](http::Context&) -> Awaitable { co_return http::respond(http::Status::ok); }).value();
    TestServer server(std::move(router));
    asio::io_context client;

    auto idle = connect(client, server.port());
    beast::flat_buffer idle_buffer;
    // One finished request turns this into a kept-alive connection that is waiting for its next
    // request.
    EXPECT_EQ(roundtrip(idle, idle_buffer, get("/fast")).result(), http::Status::ok);

    auto busy = connect(client, server.port());
    // Sent by hand because roundtrip would block until the answer, and the stop has to come before
    // it. That also means the Host header is set here.
    auto request = get("/slow");
    request.set(beast::http::field::host, "h");
    beast::http::write(busy, request);
    // Without this wait, the stop could arrive before the server has read the request, and the
    // connection would count as idle.
    entered.get_future().wait();
    // Calls the server itself, not the fixture's stop(), which would block until run() has
    // returned.
    server.server->stop();

    beast::flat_buffer buffer;
    const auto response = read_response(busy, buffer);
    EXPECT_EQ(response.result(), http::Status::ok);
    EXPECT_EQ(response.body(), "done");
    EXPECT_FALSE(response.keep_alive());  // told that the server is going away
    EXPECT_TRUE(closed_by_peer(busy));
    EXPECT_TRUE(closed_by_peer(idle));
    // Asks the server to stop a second time, which must be harmless, and checks that run() has
    // returned.
    EXPECT_TRUE(server.stop());

    tcp::socket late(client);
    boost::system::error_code ec;
    // The listening socket must be gone too, so a new connection to the old port has to fail.
    late.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server.port()), ec);
    EXPECT_TRUE(ec) << "still accepting after shutdown";
}

TEST(Server, ShutdownBoundsAHandlerThatNeverFinishes) {
    std::promise<void> entered;
    http::Router router;
    router.add(http::Method::get, "/stuck", [&](http::Context&) -> Awaitable {
        entered.set_value();
        // Far longer than the grace period, so the shutdown can end in time only by giving up on
        // this handler.
        co_await pause(std::chrono::hours(1));
        co_return http::respond(http::Status::ok);
    }).value();
    // With 200 ms of grace, run() has to return well within the 30 s that stop() allows.
    TestServer server(std::move(router), {.shutdown_grace = 200ms});
    asio::io_context client;
    auto socket = connect(client, server.port());
    auto request = get("/stuck");
    request.set(beast::http::field::host, "h");
    beast::http::write(socket, request);
    entered.get_future().wait();
    EXPECT_TRUE(server.stop());
    EXPECT_TRUE(closed_by_peer(socket));
}

// Does without TestServer, because the cancellation slot must be bound to the completion handler
// of run().
TEST(Server, CancellingRunIsAShutdown) {
    asio::io_context ioc;
    http::Router router;
    auto server = http::Server::bind(ioc.get_executor(), "127.0.0.1:0", std::move(router)).value();
    asio::cancellation_signal signal;
    bool finished = false;
    asio::co_spawn(ioc, server.run(), asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr e) {
                       // Cancellation must end run() normally; an exception would leave finished
                       // false.
                       finished = !e;
                   }));
    // The delay lets run() start accepting first. The timer fires on the thread that runs the
    // io_context, so the signal is not emitted concurrently with the coroutine it cancels.
    asio::steady_timer later(ioc, 50ms);
    later.async_wait([&](boost::system::error_code) { signal.emit(asio::cancellation_type::terminal); });
    // Returns as soon as no work is left, so the 30 s only matter if run() hangs.
    ioc.run_for(generous);
    EXPECT_TRUE(finished);
}

TEST(Server, BindReportsBadAddressesAndTakenPorts) {
    asio::io_context ioc;
    auto bad = http::Server::bind(ioc.get_executor(), "nowhere", http::Router{});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind, http::ServerErrorKind::bad_address);

    // Bind already takes the port, before run() is called, and keeps it while this object lives;
    // the next bind relies on that.
    auto first = http::Server::bind(ioc.get_executor(), "127.0.0.1:0", http::Router{}).value();
    EXPECT_NE(first.local_endpoint().port(), 0);
    // Takes an endpoint instead of text, with the port that the system picked above.
    auto taken = http::Server::bind(ioc.get_executor(), first.local_endpoint(), http::Router{});
    ASSERT_FALSE(taken);
    EXPECT_EQ(taken.error().kind, http::ServerErrorKind::bind_failed);
    EXPECT_NE(taken.error().text().find(std::to_string(first.local_endpoint().port())), std::string::npos);

    metrics::Registry registry;
    // Occupies a name that the server registers for itself, so the clash must surface as an error
    // of bind.
    registry.counter("http_requests_total", "taken").value();
    auto clash = http::Server::bind(ioc.get_executor(), "127.0.0.1:0", http::Router{}, {.metrics = &registry});
    ASSERT_FALSE(clash);
    EXPECT_EQ(clash.error().kind, http::ServerErrorKind::metrics);
}

// A WebSocket route in the order a real one answers: upgrade validity, its own check, handshake.
struct WebSocketRoutes {
    // Set when the "/ws/{id}" handler gets past its long pause, which in these tests happens only
    // through cancellation.
    std::promise<void> stream_ended;
    // Receives the error that finally stops the "/flood" sender.
    std::promise<boost::system::error_code> flood_result;
    // Its use count shows whether the "/unchecked" callback still exists: the callback holds a
    // copy, so a count of 1 means it has been destroyed.
    std::shared_ptr<int> sentinel = std::make_shared<int>(0);
    std::atomic<bool> unchecked_ran{false};

    // The handlers capture this, so the object has to outlive the server that runs them.
    http::Router router() {
        http::Router r;
        r.add(http::Method::get, "/ws/{id}", [this](http::Context& ctx) -> Awaitable {
            // Comes before the lookup, so a request that is no valid upgrade gets its refusal
            // whatever the id is.
            if (auto refusal = http::websocket_refusal(ctx.request)) co_return std::move(*refusal);
            const std::string id(*ctx.params.get("id"));
            if (id == "missing") co_return http::respond(http::Status::not_found);
            // The id is captured by value, so the stream handler does not depend on ctx, which
            // belongs to the finished HTTP request.
            co_return http::Reply::upgrade([this, id](http::WebSocket& ws) -> asio::awaitable<void> {
                co_await http::send_text(ws, "hello " + id, generous);
                co_await pause(std::chrono::hours(1));  // until the server's shutdown cancels it
                stream_ended.set_value();
            });
        }).value();
        r.add(http::Method::get, "/flood", [this](http::Context&) -> Awaitable {
            co_return http::Reply::upgrade([this](http::WebSocket& ws) -> asio::awaitable<void> {
                const std::string chunk(64 * 1024, 'x');
                for (;;) {
                    // Each send has its own 300 ms limit. The loop has no other end than a failed
                    // send, so the peer must stop reading or go away.
                    if (auto ec = co_await http::send_text(ws, chunk, 300ms)) {
                        flood_result.set_value(ec);
                        co_return;
                    }
                }
            });
        }).value();
        // No validity check: a plain request fails the handshake itself.
        r.add(http::Method::get, "/unchecked", [this](http::Context&) -> Awaitable {
            // keep copies the shared pointer into the callback, so the count stays above 1 until
            // the server has released the callback.
            co_return http::Reply::upgrade([this, keep = sentinel](http::WebSocket&) -> asio::awaitable<void> {
                unchecked_ran = true;
                co_return;
            });
        }).value();
        return r;
    }
};

// Builds the handshake by hand, so that a refusal can be read as an ordinary HTTP response; the
// version is a parameter so that an unsupported one can be sent.
http::ServerRequest upgrade_request(std::string_view target, std::string_view version = "13") {
    auto request = get(target);
    request.set(beast::http::field::connection, "Upgrade");
    request.set(beast::http::field::upgrade, "websocket");
    request.set(beast::http::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ==");
    request.set(beast::http::field::sec_websocket_version, version);
    return request;
}

TEST(Server, WebSocketRoutesRefuseInPlainHttpThenHandOverTheStream) {
    metrics::Registry registry;
    WebSocketRoutes routes;
    // The idle limit is shorter than the 300 ms sleep below, so a deadline left over from the HTTP
    // phase would cut the stream and fail the test.
    TestServer server(routes.router(), {.idle_timeout = 100ms, .metrics = &registry});
    asio::io_context client;

    struct Case {
        const char* name;
        http::ServerRequest request;
        http::Status status;
    };
    // Each case fails at a later step: no upgrade at all, an upgrade with the wrong version, and a
    // valid upgrade for an id that the route itself rejects.
    const Case refusals[] = {
        {"no upgrade", get("/ws/x"), http::Status::bad_request},
        {"wrong version", upgrade_request("/ws/x", "8"), http::Status::upgrade_required},
        {"missing bot", upgrade_request("/ws/missing"), http::Status::not_found},
    };
    for (const auto& c : refusals) {
        auto socket = connect(client, server.port());
        beast::flat_buffer buffer;
        const auto response = roundtrip(socket, buffer, c.request);
        EXPECT_EQ(response.result(), c.status) << c.name;
        EXPECT_TRUE(response.body().empty()) << c.name;
        if (c.status == http::Status::upgrade_required) {
            // A 426 has to name the version that the server does support.
            EXPECT_EQ(response[beast::http::field::sec_websocket_version], "13");
        }
    }

    beast::websocket::stream<tcp::socket> ws(connect(client, server.port()));
    ws.handshake("localhost", "/ws/a%20b");
    beast::flat_buffer buffer;
    // Reading the greeting also proves that the handler is running, so the gauge checked below
    // must already be 1.
    ws.read(buffer);
    EXPECT_TRUE(ws.got_text());
    EXPECT_EQ(beast::buffers_to_string(buffer.data()), "hello a b");
    EXPECT_NE(registry.render().find("http_websockets_open 1\n"), std::string::npos);
    EXPECT_NE(registry.render().find("http_requests_total{route=\"/ws/{id}\",method=\"GET\",status=\"101\"} 1\n"),
              std::string::npos);

    // No idle deadline on a live stream: it outlives the 100 ms of a kept-alive connection.
    std::this_thread::sleep_for(300ms);
    // A promise gives out its future only once, so this one serves both checks, before and after
    // the shutdown.
    auto same = routes.stream_ended.get_future();
    EXPECT_EQ(same.wait_for(0s), std::future_status::timeout);

    // The shutdown reaches the handler although the grace period (10 s default) is far away.
    EXPECT_TRUE(server.stop());
    // No waiting is needed: stop() returns true only after run() has ended, and by then the stream
    // handler must have finished.
    EXPECT_EQ(same.wait_for(0s), std::future_status::ready);
    boost::system::error_code ec;
    // Drops the greeting, so the next read starts empty; it must end in an error because the
    // server has gone.
    buffer.clear();
    ws.read(buffer, ec);
    EXPECT_TRUE(ec);
    EXPECT_NE(registry.render().find("http_websockets_open 0\n"), std::string::npos);
}

TEST(Server, AFailedHandshakeNeverRunsTheHandlerAndReleasesWhatItHolds) {
    WebSocketRoutes routes;
    TestServer server(routes.router());
    asio::io_context client;
    auto socket = connect(client, server.port());
    beast::flat_buffer buffer;
    // A plain GET without upgrade headers: the route still answers with an upgrade, and the
    // failure comes in the handshake.
    const auto response = roundtrip(socket, buffer, get("/unchecked"));
    EXPECT_EQ(response.result(), http::Status::bad_request);  // the handshake's own refusal
    EXPECT_TRUE(closed_by_peer(socket));
    // Stopping first makes the two checks below final, since run() has returned and no connection
    // is still being served.
    EXPECT_TRUE(server.stop());
    EXPECT_FALSE(routes.unchecked_ran);
    // Only the sentinel's own pointer is left, so the unused callback and its copy have been
    // destroyed.
    EXPECT_EQ(routes.sentinel.use_count(), 1);
}

TEST(Server, AWebSocketPeerThatStopsReadingFailsTheNextSend) {
    WebSocketRoutes routes;
    TestServer server(routes.router());
    asio::io_context client;
    beast::websocket::stream<tcp::socket> ws(connect(client, server.port()));
    // The client stays connected and silent from here on, so the send fails because of the full
    // buffers and not because of a closed connection.
    ws.handshake("localhost", "/flood");
    // Never read: the kernel buffers fill, and the bounded send gives up.
    auto result = routes.flood_result.get_future();
    ASSERT_EQ(result.wait_for(generous), std::future_status::ready);
    // The promise is set only with a failed send; the test asks for an error but not for a
    // particular one, and its arrival shows that the sender did not block for good.
    EXPECT_TRUE(result.get());
}

}  // namespace
