#pragma once
// What every operator program does around its controller: the common flags, the cluster
// client, the operations endpoints, leader election and a clean stop on SIGTERM/SIGINT.
//
//   kube::runtime::OperatorOptions options{.metrics_addr = "0.0.0.0:8081"};
//   kube::runtime::add_operator_options(app, options);
//   ... parse ...
//   boost::asio::io_context io;
//   auto op = kube::runtime::Operator::create(io, options, "bouncer-operator");
//   if (!op) { ...print op.error()... }
//   auto ctx = std::make_shared<const Context>(Context{op->client(), ...});
//   return op->run<SojuBouncer, Context, Error>(reconcile, error_policy, ctx, error_text);
//
// run() serves /healthz, /readyz (ready after the first complete list) and /metrics (passes by
// result, pass duration, queue depth, API requests by verb and status code, watch restarts) on
// --metrics-addr; with --leader-elect it reconciles only while it holds the Lease; on SIGTERM
// or SIGINT it stops watching, lets running passes finish within --shutdown-grace, releases the
// lease and returns 0. It returns 1 when leadership is lost (the process should restart) or the
// endpoints cannot be served.

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <CLI/CLI.hpp>
#include <boost/asio/io_context.hpp>

#include "kube/client/client.hpp"
#include "kube/runtime/api_source.hpp"
#include "kube/runtime/controller.hpp"
#include "metrics/metrics.hpp"

namespace kube::runtime {

struct OperatorOptions {
    std::string kubeconfig{};
    std::string context{};
    // Watch only this namespace; empty: all namespaces.
    std::string watch_namespace{};
    std::size_t concurrency = 4;
    std::string metrics_addr = "0.0.0.0:8080";
    bool leader_elect = false;
    // Where the Lease lives: this namespace, else the pod's (in a cluster), else "default".
    std::string leader_elect_namespace{};
    int lease_duration_seconds = 15;
    int renew_deadline_seconds = 10;
    int retry_period_seconds = 2;
    int shutdown_grace_seconds = 30;
};

void add_operator_options(CLI::App& app, OperatorOptions& options);

class Operator {
public:
    // `name` names the program: the Lease, the controller's metrics label, log lines.
    static std::expected<Operator, std::string> create(boost::asio::io_context& io, OperatorOptions options,
                                                       std::string name);

    const Client& client() const { return client_; }
    metrics::Registry& registry() { return *registry_; }

    template <typename K, typename Ctx, typename E>
    int run(typename Controller<K, Ctx, E>::Reconcile reconcile,
            typename Controller<K, Ctx, E>::ErrorPolicy error_policy, std::shared_ptr<const Ctx> ctx,
            std::function<std::string(const E&)> text) {
        auto source = api_source(client_, K::resource(),
                                 options_.watch_namespace.empty() ? std::nullopt
                                                                  : std::optional<std::string>(options_.watch_namespace));
        // The first page is asked for before anything else is built, so that the API server
        // prepares it while this side builds the controller, its metrics and the endpoints (see
        // run_loop). Not before an election: a leader-to-be may wait long enough for the page
        // to be stale.
        const bool prefetched = !options_.leader_elect;
        if (prefetched) source->prefetch(io_->get_executor());
        using Built = Controller<K, Ctx, E>;
        auto controller = std::make_shared<std::shared_ptr<Built>>();
        auto build = [this, controller, source, reconcile = std::move(reconcile),
                      error_policy = std::move(error_policy), ctx = std::move(ctx), text = std::move(text)] {
            *controller = std::make_shared<Built>(io_->get_executor(), source, reconcile, error_policy, ctx, text,
                                                  controller_options());
            return (*controller)->run();
        };
        return run_loop(std::move(build), [controller] {
            if (*controller) (*controller)->stop();
        }, prefetched);
    }

private:
    Operator(boost::asio::io_context& io, OperatorOptions options, std::string name, Client client,
             std::shared_ptr<metrics::Registry> registry);
    ControllerOptions controller_options();
    // `run_controller` builds the controller and runs it; `stop_controller` stops it once built.
    // `prefetched`: the first page has been asked for; the controller is built once that request
    // is out.
    int run_loop(std::function<boost::asio::awaitable<void>()> run_controller, std::function<void()> stop_controller,
                 bool prefetched);

    boost::asio::io_context* io_;
    OperatorOptions options_;
    std::string name_;
    Client client_;
    std::shared_ptr<metrics::Registry> registry_;
    std::shared_ptr<std::function<void()>> on_ready_;
};

}  // namespace kube::runtime
