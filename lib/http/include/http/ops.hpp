#pragma once
// The operations endpoints every program serves on its own address, apart from its public one:
//   GET /healthz  200 "ok" while the process serves at all
//   GET /readyz   200 "ok" once `set_ready(true)`, else 503 "not ready"
//   GET /metrics  200, the registry in the Prometheus text format
// Requests to it are not counted in the registry. Shutdown as for `Server`.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <expected>
#include <memory>
#include <string_view>

#include "http/server.hpp"

namespace metrics {
class Registry;
}

namespace http {

class Ops {
public:
    // `registry` must outlive the endpoints. `options` tunes the inner server (its metrics
    // setting is ignored); its name defaults to "ops".
    static std::expected<Ops, ServerError> bind(boost::asio::any_io_executor executor, std::string_view address,
                                                metrics::Registry& registry, ServerOptions options = {});

    // Thread-safe.
    void set_ready(bool ready) const;
    bool ready() const;

    boost::asio::ip::tcp::endpoint local_endpoint() const { return server_.local_endpoint(); }
    boost::asio::awaitable<void> run() { return server_.run(); }
    void stop() const { server_.stop(); }
    // The server behind the endpoints (a handle to the same one).
    Server server() const { return server_; }

private:
    Ops(Server server, std::shared_ptr<std::atomic<bool>> ready) : server_(std::move(server)), ready_(std::move(ready)) {}
    Server server_;
    std::shared_ptr<std::atomic<bool>> ready_;
};

}  // namespace http
