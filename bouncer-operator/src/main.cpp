// bouncer-operator: reconciles SojuBouncer resources into soju deployments with their own
// tenant databases. Only wiring: settings, the admin pool, the context, the runtime.

#include <malloc.h>

#include <algorithm>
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
#include "scram_batcher.hpp"

int main(int argc, char** argv) {
    // Two threads: the io thread and the verifier worker, which allocates a few strings per
    // batch. A malloc arena of its own would cost the worker about 1 MB of resident memory.
    mallopt(M_ARENA_MAX, 1);
    CLI::App app{"bouncer-operator: SojuBouncer resources into soju bouncers with tenant databases"};
    logging::Options log_options;
    logging::add_options(app, log_options);
    kube::runtime::OperatorOptions operator_options;
    operator_options.metrics_addr = "0.0.0.0:8081";
    // Passes at once, and (options.hpp) admin connections: 8 each. A pass that makes a verifier
    // waits for it while it holds its connection, so a batch of verifiers holds at most that many
    // (scram_batcher.hpp). Eight passes reach that point together and fill a batch of eight
    // (0.5 ms of stretching a bouncer instead of 4); sixteen no longer keep in step and end up in
    // batches of about five, cost about 0.5 MB more memory and finish no sooner: PostgreSQL makes
    // the tenant databases one at a time.
    operator_options.concurrency = 8;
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
    bouncer::scram::configure_batcher(
        io, {.full = std::min({operator_options.concurrency, options.db_pool_size, bouncer::scram::MAX_BATCH})});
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
