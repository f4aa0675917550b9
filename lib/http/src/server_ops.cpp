/*
 * Builds a small HTTP server with liveness, readiness and metrics endpoints on top of Router and
 * Server. The readiness flag is shared between the /readyz handler and the returned Ops, so
 * set_ready changes what later probes see. It starts false, so /readyz answers 503 until
 * set_ready(true).
 */
#include "http/ops.hpp"

#include "metrics/metrics.hpp"

namespace http {

std::expected<Ops, ServerError> Ops::bind(boost::asio::any_io_executor executor, std::string_view address,
                                          metrics::Registry& registry, ServerOptions options) {
    auto ready = std::make_shared<std::atomic<bool>>(false);
    Router router;
    auto text = [](Status status, std::string body) { return respond(status, std::move(body), "text/plain; charset=utf-8"); };
    (void)router.add(Method::get, "/healthz", [text](Context&) -> boost::asio::awaitable<Reply> {
        co_return text(Status::ok, "ok");
    });
    (void)router.add(Method::get, "/readyz", [text, ready](Context&) -> boost::asio::awaitable<Reply> {
        co_return ready->load() ? text(Status::ok, "ok") : text(Status::service_unavailable, "not ready");
    });
    (void)router.add(Method::get, "/metrics", [&registry](Context&) -> boost::asio::awaitable<Reply> {
        // The handler holds registry by reference, so the registry must outlive the server.
        co_return respond(Status::ok, registry.render(), metrics::content_type);
    });
    // Only the name "http" is replaced; another name passes through.
    if (options.name == "http") options.name = "ops";
    options.metrics = nullptr;
    auto server = Server::bind(std::move(executor), address, std::move(router), std::move(options));
    if (!server) return std::unexpected(server.error());
    return Ops(std::move(*server), std::move(ready));
}

void Ops::set_ready(bool ready) const { ready_->store(ready); }
bool Ops::ready() const { return ready_->load(); }

}  // namespace http
