/*
 * Drives the operations server over a real loopback socket. One kept-alive connection goes through
 * health, readiness before and after the switch, a metrics scrape and two refused requests, so
 * each answer must also leave the connection usable. The second test needs no running server,
 * because a bad address already fails in bind.
 */
#include "http/ops.hpp"

#include "metrics/metrics.hpp"
#include "server_fixture.hpp"

namespace {

using namespace http_test;

TEST(Ops, ServesHealthReadinessAndMetrics) {
    metrics::Registry registry;
    registry.counter("passes_total", "Passes.").value().inc(3);
    // Filled inside the factory, since the executor belongs to TestServer's io_context. Declared
    // before the server, it would by default be destroyed after that io_context.
    std::optional<http::Ops> bound;
    TestServer server([&](asio::any_io_executor ex) {
        bound.emplace(http::Ops::bind(ex, "127.0.0.1:0", registry).value());
        return bound->server();
    });
    auto& ops = *bound;
    asio::io_context client;
    auto socket = connect(client, ops.local_endpoint().port());
    beast::flat_buffer buffer;

    auto healthz = roundtrip(socket, buffer, get("/healthz"));
    EXPECT_EQ(healthz.result(), http::Status::ok);
    EXPECT_EQ(healthz.body(), "ok");

    EXPECT_FALSE(ops.ready());
    EXPECT_EQ(roundtrip(socket, buffer, get("/readyz")).result(), http::Status::service_unavailable);
    ops.set_ready(true);
    auto ready = roundtrip(socket, buffer, get("/readyz"));
    EXPECT_EQ(ready.result(), http::Status::ok);
    EXPECT_EQ(ready.body(), "ok");

    auto scraped = roundtrip(socket, buffer, get("/metrics"));
    EXPECT_EQ(scraped.result(), http::Status::ok);
    EXPECT_EQ(scraped[beast::http::field::content_type], metrics::content_type);
    // Comparing with a fresh render works only because nothing changes the registry between the
    // scrape and this call.
    EXPECT_EQ(scraped.body(), registry.render());
    EXPECT_NE(scraped.body().find("passes_total 3\n"), std::string::npos);
    // Scrapes are not counted in the registry they read.
    EXPECT_EQ(scraped.body().find("http_requests_total"), std::string::npos);

    // A known path with the wrong method gives 405, while an unknown path gives 404.
    EXPECT_EQ(roundtrip(socket, buffer, http::ServerRequest(http::Method::post, "/healthz", 11)).result(),
              http::Status::method_not_allowed);
    EXPECT_EQ(roundtrip(socket, buffer, get("/")).result(), http::Status::not_found);
    server.stop();
    bound.reset();  // before the io_context it was built on
}

TEST(Ops, BindFailsClearlyForABadAddress) {
    metrics::Registry registry;
    asio::io_context ioc;
    // An address without a port is refused; port 0 has to be written out.
    auto ops = http::Ops::bind(ioc.get_executor(), "0.0.0.0", registry);
    ASSERT_FALSE(ops);
    EXPECT_EQ(ops.error().kind, http::ServerErrorKind::bad_address);
    EXPECT_NE(ops.error().text().find("0.0.0.0"), std::string::npos);
}

}  // namespace
