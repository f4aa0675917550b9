#include "kube/runtime/operator.hpp"

#include <csignal>
#include <fstream>
#include <map>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "http/ops.hpp"
#include "kube/runtime/leader.hpp"
#include "log/log.hpp"

namespace kube::runtime {

namespace asio = boost::asio;

void add_operator_options(CLI::App& app, OperatorOptions& o) {
    app.add_option("--kubeconfig", o.kubeconfig,
                   "kubeconfig file (else KUBECONFIG, the in-cluster service account, ~/.kube/config)");
    app.add_option("--context", o.context, "kubeconfig context (default: the current context)");
    app.add_option("--namespace", o.watch_namespace, "watch only this namespace (default: all)")
        ->envname("WATCH_NAMESPACE");
    app.add_option("--concurrency", o.concurrency, "objects reconciled at once")
        ->envname("CONCURRENCY")
        ->check(CLI::Range(1, 256))
        ->capture_default_str();
    app.add_option("--metrics-addr", o.metrics_addr, "address of /healthz, /readyz and /metrics")
        ->envname("METRICS_ADDR")
        ->capture_default_str();
    app.add_flag("--leader-elect", o.leader_elect, "reconcile only while holding the leader Lease")
        ->envname("LEADER_ELECT");
    app.add_option("--leader-elect-namespace", o.leader_elect_namespace,
                   "namespace of the leader Lease (default: the pod's namespace, else \"default\")")
        ->envname("POD_NAMESPACE");
    app.add_option("--leader-elect-lease-duration", o.lease_duration_seconds, "seconds a leader Lease is valid")
        ->check(CLI::Range(2, 3600))
        ->capture_default_str();
    app.add_option("--leader-elect-renew-deadline", o.renew_deadline_seconds,
                   "seconds a leader keeps trying to renew before it gives up")
        ->check(CLI::Range(1, 3600))
        ->capture_default_str();
    app.add_option("--leader-elect-retry-period", o.retry_period_seconds, "seconds between leader election attempts")
        ->check(CLI::Range(1, 3600))
        ->capture_default_str();
    app.add_option("--shutdown-grace", o.shutdown_grace_seconds, "seconds running passes get to finish on stop")
        ->check(CLI::Range(0, 3600))
        ->capture_default_str();
}

Operator::Operator(asio::io_context& io, OperatorOptions options, std::string name, Client client,
                   std::shared_ptr<metrics::Registry> registry)
    : io_(&io),
      options_(std::move(options)),
      name_(std::move(name)),
      client_(std::move(client)),
      registry_(std::move(registry)),
      on_ready_(std::make_shared<std::function<void()>>()) {}

std::expected<Operator, std::string> Operator::create(asio::io_context& io, OperatorOptions options, std::string name) {
    if (options.leader_elect &&
        !(options.lease_duration_seconds > options.renew_deadline_seconds &&
          options.renew_deadline_seconds * 10 > options.retry_period_seconds * 12))
        return std::unexpected(std::string(
            "leader election needs lease duration > renew deadline > 1.2 x retry period"));
    ConfigOptions config_options;
    if (!options.kubeconfig.empty()) config_options.kubeconfig = options.kubeconfig;
    if (!options.context.empty()) config_options.context = options.context;
    auto config = load_config(config_options);
    if (!config) return std::unexpected(config.error().text());
    logging::info("cluster settings", {{"source", config->source}, {"server", config->server}});

    auto registry = std::make_shared<metrics::Registry>();
    ClientOptions client_options;
    client_options.user_agent = name;
    if (auto family = registry->counter_family("kube_api_requests_total", "Kubernetes API requests by verb and code.",
                                               {"verb", "code"})) {
        // The label set is small (verbs x codes): each child is looked up in the family once, and
        // kept here by its verb and code, so a request only counts.
        struct Children {
            std::mutex mutex;
            std::map<std::pair<std::string, int>, metrics::Counter, std::less<>> known;
        };
        client_options.on_request = [family = *family, children = std::make_shared<Children>()](const RequestRecord& r) {
            std::lock_guard lock(children->mutex);
            auto key = std::pair(std::string(r.verb), r.code);
            auto it = children->known.find(key);
            if (it == children->known.end()) {
                auto c = family.with({r.verb, std::to_string(r.code)});
                if (!c) return;
                it = children->known.emplace(std::move(key), *c).first;
            }
            it->second.inc();
        };
    }
    auto leader_namespace = options.leader_elect_namespace;
    if (leader_namespace.empty()) leader_namespace = config->default_namespace.value_or("default");
    options.leader_elect_namespace = leader_namespace;
    auto client = Client::create(io.get_executor(), std::move(*config), std::move(client_options));
    if (!client) return std::unexpected(client.error().text());
    return Operator(io, std::move(options), std::move(name), std::move(*client), std::move(registry));
}

ControllerOptions Operator::controller_options() {
    ControllerOptions c;
    c.concurrency = options_.concurrency;
    c.name = name_;
    c.shutdown_grace = std::chrono::seconds(options_.shutdown_grace_seconds);
    c.metrics = registry_.get();
    c.one_thread = true;  // run_loop runs the io_context on its own thread only
    c.on_ready = [ready = on_ready_] {
        if (*ready) (*ready)();
    };
    return c;
}

int Operator::run_loop(std::function<asio::awaitable<void>()> run_controller, std::function<void()> stop_controller,
                       bool prefetched) {
    // The operations endpoints are bound just after the controller has started its first
    // request: the first list is on the way to a pass for every object, the endpoints are not
    // (readiness waits for that list anyway), so binding, the log line and the server's start
    // run while the API server prepares the first page. A failure to bind still ends the
    // program with 1.
    std::optional<http::Ops> ops;
    bool ready = false;
    *on_ready_ = [&] {
        ready = true;
        if (ops) ops->set_ready(true);
    };

    std::unique_ptr<LeaderElector> elector;
    if (options_.leader_elect)
        elector = std::make_unique<LeaderElector>(
            client_, LeaderOptions{options_.leader_elect_namespace, name_, {},
                                   std::chrono::seconds(options_.lease_duration_seconds),
                                   std::chrono::seconds(options_.renew_deadline_seconds),
                                   std::chrono::seconds(options_.retry_period_seconds)});

    int exit_code = 0;
    bool stopping = false;
    bool controller_running = false;
    // A signal, a lost lease or endpoints that cannot be served: stop electing and reconciling.
    auto stop_all = [&] {
        stopping = true;
        if (elector) elector->stop();
        if (controller_running) stop_controller();
    };
    asio::signal_set signals(*io_, SIGTERM, SIGINT);
    signals.async_wait([&](const boost::system::error_code& ec, int signo) {
        if (ec) return;
        logging::info("stopping", {{"signal", signo}});
        stop_all();
    });

    // Named coroutine lambdas: their captures must outlive io_->run().
    bool holding = false;
    asio::steady_timer hold_done(*io_, asio::steady_timer::time_point::max());
    auto hold_leadership = [&]() -> asio::awaitable<void> {
        co_await elector->hold();
        holding = false;
        hold_done.cancel();
        if (!stopping) {
            exit_code = 1;
            stop_all();
        }
    };
    auto main_task = [&]() -> asio::awaitable<void> {
        if (elector) {
            co_await elector->acquire();
            if (!elector->leading()) co_return;  // stopped while waiting
            // Leadership is kept beside the controller; losing it stops the controller.
            holding = true;
            asio::co_spawn(*io_, hold_leadership(), asio::detached);
        }
        if (prefetched) {
            // The first page's request goes out first (the handlers of ready I/O run before a
            // timer's that is due with them); the controller is built while the server answers.
            asio::steady_timer after_io(*io_, asio::steady_timer::duration::zero());
            co_await after_io.async_wait(asio::as_tuple(asio::use_awaitable));
        }
        if (stopping) co_return;
        controller_running = true;
        co_await run_controller();
        controller_running = false;
        if (elector) {
            elector->stop();
            // A renewal still in flight would race the release and win: wait for it to end.
            if (holding) co_await hold_done.async_wait(asio::as_tuple(asio::use_awaitable));
            co_await elector->release();
        }
    };
    // Plain function for the log lines: see the note on initializer lists in coroutines in
    // leader.cpp.
    auto bind_ops = [&]() {
        auto bound = http::Ops::bind(io_->get_executor(), options_.metrics_addr, *registry_);
        if (!bound) {
            logging::error("cannot serve operations endpoints",
                           {{"address", options_.metrics_addr}, {"error", bound.error().text()}});
            exit_code = 1;
            if (!stopping) stop_all();
            return;
        }
        ops = std::move(*bound);
        ops->set_ready(ready);
        const auto at = ops->local_endpoint();
        logging::info("operations endpoints", {{"address", at.address().to_string() + ":" + std::to_string(at.port())}});
    };
    auto serve_ops = [&]() -> asio::awaitable<void> {
        // A timer's handler runs after those of the I/O that is ready with it: the controller's
        // connection, once up, sends its request first.
        asio::steady_timer after_io(*io_, asio::steady_timer::duration::zero());
        co_await after_io.async_wait(asio::as_tuple(asio::use_awaitable));
        if (stopping) co_return;  // stopped before the endpoints were up
        bind_ops();
        if (ops) co_await ops->run();
    };
    asio::co_spawn(
        *io_, main_task(),
        [&](std::exception_ptr e) {
            if (e) {
                try {
                    std::rethrow_exception(e);
                } catch (const std::exception& ex) {
                    logging::error("operator failed", {{"error", ex.what()}});
                }
                exit_code = 1;
            }
            stopping = true;
            signals.cancel();
            if (ops) ops->stop();
        });
    // After the controller's start (handlers run in the order they were posted), see above.
    asio::co_spawn(*io_, serve_ops(), asio::detached);

    io_->run();
    *on_ready_ = nullptr;  // it refers to this frame
    logging::info("stopped", {{"exit_code", exit_code}});
    return exit_code;
}

}  // namespace kube::runtime
