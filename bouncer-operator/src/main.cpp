// bouncer-operator: reconciles SojuBouncer resources into soju deployments with their own
// tenant databases. Only wiring: settings, the admin pool, the context, the runtime.

#include <iostream>

#include <CLI/CLI.hpp>
#include <boost/asio/io_context.hpp>

#include "context.hpp"
#include "controller.hpp"
#include "kube/runtime/operator.hpp"
#include "log/cli.hpp"
#include "log/log.hpp"
#include "options.hpp"
#include "pg/pool.hpp"

int main(int argc, char** argv) {
    CLI::App app{"bouncer-operator: SojuBouncer resources into soju bouncers with tenant databases"};
    logging::Options log_options;
    logging::add_options(app, log_options);
    kube::runtime::OperatorOptions operator_options;
    operator_options.metrics_addr = "0.0.0.0:8081";
    kube::runtime::add_operator_options(app, operator_options);
    bouncer::Options options;
    bouncer::add_options(app, options);
    CLI11_PARSE(app, argc, argv);
    logging::apply(log_options);

    auto admin = bouncer::finish_options(options);
    if (!admin) {
        std::cerr << "bouncer-operator: " << admin.error() << "\n";
        return 2;
    }

    boost::asio::io_context io;
    auto op = kube::runtime::Operator::create(io, operator_options, "bouncer-operator");
    if (!op) {
        logging::error("cannot start", {{"error", op.error()}});
        return 1;
    }
    pg::PoolOptions pool_options;
    pool_options.max_size = options.db_pool_size;
    auto ctx = std::make_shared<const bouncer::Context>(bouncer::Context{
        op->client(), options.db_host, options.db_port, pg::Pool::create(io.get_executor(), *admin, pool_options),
        options.settings});
    logging::info("starting", {{"db_host", options.db_host}, {"db_port", options.db_port}, {"db", admin->redacted()}});
    return op->run<bouncer::SojuBouncer, bouncer::Context, bouncer::Error>(
        bouncer::reconcile, bouncer::error_policy, ctx, [](const bouncer::Error& e) { return e.text(); });
}
