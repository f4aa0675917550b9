// network-operator: turns every ErgoNetwork into a running Ergo IRC server. This file only reads
// the settings and wires the parts; the work is in controller.cpp and resources/.

#include <cstdint>
#include <iostream>
#include <memory>

#include <CLI/CLI.hpp>
#include <boost/asio/io_context.hpp>

#include "kube/runtime/operator.hpp"
#include "log/cli.hpp"
#include "network_operator/constants.hpp"
#include "network_operator/context.hpp"
#include "network_operator/controller.hpp"

// The options are bound to local variables that parsing fills in, so the order is fixed: set
// defaults, register, parse, then use. The exit code is 2 if the operator cannot be created,
// otherwise whatever run returns.
int main(int argc, char** argv) {
    CLI::App app{"network-operator: runs an Ergo IRC server for every ErgoNetwork"};
    logging::Options log_options;
    logging::add_options(app, log_options);
    kube::runtime::OperatorOptions options;
    // Set before add_operator_options is given the struct, so the address is already in place when
    // the options are registered.
    options.metrics_addr = "0.0.0.0:8082";
    kube::runtime::add_operator_options(app, options);

    network_operator::Settings settings;
    // A flag on the command line wins over the environment variable, and that over the default in
    // Settings, which capture_default_str records for the help text.
    app.add_option("--ergo-image", settings.ergo_image, "Ergo server image (its binary is /ircd-bin/ergo)")
        ->envname("ERGO_IMAGE")
        ->check([](const std::string& v) { return v.empty() ? std::string("must not be empty") : std::string(); })
        ->capture_default_str();
    // The pod runs with runAsNonRoot, so 0 could never start; a uid is 32 bits wide.
    const auto id_range = CLI::Range(std::int64_t{1}, std::int64_t{2147483647});
    app.add_option("--run-as-user", settings.run_as_user, "numeric user the Ergo server runs as")
        ->envname("RUN_AS_USER")
        ->check(id_range)
        ->capture_default_str();
    app.add_option("--run-as-group", settings.run_as_group,
                   "numeric group the Ergo server runs as; also the fsGroup of its storage claim")
        ->envname("RUN_AS_GROUP")
        ->check(id_range)
        ->capture_default_str();
    // This macro returns from main itself on a bad option and after --help, so nothing below runs
    // with settings that failed their checks.
    CLI11_PARSE(app, argc, argv);
    logging::apply(log_options);

    boost::asio::io_context io;
    auto op = kube::runtime::Operator::create(io, options, std::string(network_operator::FIELD_MANAGER));
    if (!op) {
        std::cerr << "network-operator: " << op.error() << "\n";
        return 2;
    }
    // One const context, holding the client and a copy of the settings, is shared by all
    // reconciles, which therefore cannot alter the settings.
    auto ctx = std::make_shared<const network_operator::Context>(network_operator::Context{op->client(), settings});
    return op->run<network_operator::ErgoNetwork, network_operator::Context, network_operator::Error>(
        network_operator::reconcile, network_operator::error_policy, ctx,
        [](const network_operator::Error& e) { return e.text(); });
}
