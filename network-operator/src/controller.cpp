/*
 * Brings the cluster in line with one ErgoNetwork at a time. reconcile runs reconcile_apply, which
 * reads and checks the credentials, creates the storage claim if it is absent, applies the
 * remaining objects one after another and finally marks the status ready. The first failure ends
 * the pass; reconcile then writes its text to the status and returns the error, for which
 * error_policy logs a warning and chooses a backoff. These functions keep no state between passes,
 * so a later pass simply repeats the reads and applies.
 */
#include "network_operator/controller.hpp"

#include <chrono>


#include "cluster.hpp"
#include "network_operator/credentials.hpp"
#include "network_operator/status.hpp"
#include "log/log.hpp"
#include "network_operator/constants.hpp"
#include "network_operator/resources/certificate.hpp"
#include "network_operator/resources/configmap.hpp"
#include "network_operator/resources/deployment.hpp"
#include "network_operator/resources/pvc.hpp"
#include "network_operator/resources/route.hpp"
#include "network_operator/resources/service.hpp"

namespace network_operator {

using boost::asio::awaitable;
using kube::runtime::Action;

// The fallbacks matter because reconcile also calls this after reconcile_apply has failed over a
// missing namespace or name, so neither may be dereferenced unchecked here.
awaitable<Result<void>> update_status(const kube::Client& client, const ErgoNetwork& network, bool ready,
                                      const std::string& message) {
    const std::string ns = network.metadata.namespace_.value_or("default");
    const std::string name = network.metadata.name.value_or("");
    co_return co_await cluster::apply_network_status(client, ns, name, status_patch(network, ready, message, now_rfc3339()));
}


// Without operator credentials in the spec no request is made and the result is an empty optional.
// A Secret that cannot be read is an error, but one that lacks the key also gives an empty
// optional, so later steps treat it like a network without an operator.
awaitable<Result<std::optional<std::string>>> read_oper_hash(const kube::Client& client, const std::string& ns,
                                                             const ErgoNetwork& network) {
    const auto& oper = network.spec.oper_credentials;
    if (!oper) co_return std::optional<std::string>{};
    auto secret = co_await cluster::get_secret(client, ns, oper->secret_name);
    if (!secret) co_return std::unexpected(std::move(secret.error()));
    co_return credential_value(*secret, OPER_HASH_KEY, true);
}

// Follows the same pattern as read_oper_hash, except that the last argument limits the lookup to
// the Secret's data and ignores its string_data.
awaitable<Result<std::optional<std::string>>> read_oauth2_secret(const kube::Client& client, const std::string& ns,
                                                                 const ErgoNetwork& network) {
    const auto& oauth2 = network.spec.oauth2;
    if (!oauth2) co_return std::optional<std::string>{};
    auto secret = co_await cluster::get_secret(client, ns, oauth2->secret_ref);
    if (!secret) co_return std::unexpected(std::move(secret.error()));
    co_return credential_value(*secret, OAUTH2_SECRET_KEY, false);
}

awaitable<Result<Action>> reconcile_apply(const ErgoNetwork& network, const Context& ctx) {
    // Checked before anything else because the references below point straight into these
    // optionals. They stay valid across the awaits since reconcile holds the network by shared
    // pointer.
    if (!network.metadata.namespace_) co_return std::unexpected(Error::missing_field("metadata.namespace"));
    if (!network.metadata.name) co_return std::unexpected(Error::missing_field("metadata.name"));
    const std::string& ns = *network.metadata.namespace_;
    const std::string& name = *network.metadata.name;
    logging::info("reconciling", {{"name", name}, {"namespace", ns}});

    // Both credentials are read and checked ahead of the first write, so an unusable one stops the
    // pass while the cluster's objects are still as they were.
    auto oper_hash = co_await read_oper_hash(ctx.client, ns, network);
    if (!oper_hash) co_return std::unexpected(std::move(oper_hash.error()));
    auto oauth2_secret = co_await read_oauth2_secret(ctx.client, ns, network);
    if (!oauth2_secret) co_return std::unexpected(std::move(oauth2_secret.error()));
    if (auto problem = credential_problem(network, *oper_hash, *oauth2_secret))
        co_return std::unexpected(Error::missing_field(std::move(*problem)));

    const std::string pvc_name = name + std::string(PVC_SUFFIX);
    auto existing = co_await cluster::find_pvc(ctx.client, ns, pvc_name);
    if (!existing) co_return std::unexpected(std::move(existing.error()));
    // The claim is created once and never applied again, because most of a claim's spec is
    // immutable in Kubernetes. Later changes to the network's storage settings do not reach an
    // existing claim through this path.
    if (!*existing) {
        if (auto r = co_await cluster::create_pvc(ctx.client, ns, resources::build_pvc(network)); !r)
            co_return std::unexpected(std::move(r.error()));
        logging::info("created pvc", {{"name", name}});
    }

    if (network.spec.tls) {
        auto cert = resources::build_certificate(network);
        if (auto r = co_await cluster::apply(ctx.client, ns, *cert.metadata.name, cert); !r)
            co_return std::unexpected(std::move(r.error()));
        logging::info("applied certificate", {{"name", name}});
    }

    {
        // The ConfigMap goes in before the Deployment, so the configuration is already there when
        // a new pod starts.
        auto cm = resources::build_configmap(network, *oper_hash, *oauth2_secret);
        if (auto r = co_await cluster::apply(ctx.client, ns, *cm.metadata.name, cm); !r)
            co_return std::unexpected(std::move(r.error()));
        logging::info("applied configmap", {{"name", name}});
    }
    {
        // The builder is told only whether each credential was found; the values themselves are
        // not passed to it.
        auto deployment = resources::build_deployment(
            network, ctx.settings, {.oper_hash = oper_hash->has_value(), .oauth2_secret = oauth2_secret->has_value()});
        if (auto r = co_await cluster::apply(ctx.client, ns, name, deployment); !r)
            co_return std::unexpected(std::move(r.error()));
        logging::info("applied deployment", {{"name", name}});
    }
    {
        auto service = resources::build_service(network);
        if (auto r = co_await cluster::apply(ctx.client, ns, name, service); !r)
            co_return std::unexpected(std::move(r.error()));
        logging::info("applied service", {{"name", name}});
    }
    // The Route has no typed overload in cluster, so its patch goes out through the handle for
    // kinds given at run time.
    if (network.spec.route) {
        auto patch_value = resources::route_patch(resources::build_route(network));
        if (auto r = co_await cluster::apply_dynamic(ctx.client, resources::route_resource(), ns, name, patch_value); !r)
            co_return std::unexpected(std::move(r.error()));
        logging::info("applied route", {{"name", name}});
    }

    // Ready means that the API server accepted every object above, not that the server's pod is
    // up.
    if (auto r = co_await update_status(ctx.client, network, true, std::string(MESSAGE_APPLIED)); !r)
        co_return std::unexpected(std::move(r.error()));
    logging::info("reconciled", {{"name", name}});
    // Success also asks for another pass after REQUEUE_AFTER, so objects changed by others are put
    // right even if no event arrives.
    co_return Action::requeue(REQUEUE_AFTER);
}

// The shared pointers are taken by value: the coroutine frame then keeps the network and the
// context alive across every suspension, and reconcile_apply can work with plain references.
awaitable<Result<Action>> reconcile(std::shared_ptr<const ErgoNetwork> network, std::shared_ptr<const Context> ctx) {
    auto result = co_await reconcile_apply(*network, *ctx);
    if (result) co_return result;
    // The failure is recorded as well as it can be; a failed status write changes nothing here.
    (void)co_await update_status(ctx->client, *network, false, result.error().text());
    co_return result;
}

// The metadata may be what was missing, hence the empty fallbacks. This only logs and picks the
// delay, as reconcile has already tried to record the failure in the status.
Action error_policy(std::shared_ptr<const ErgoNetwork> network, const Error& error, std::shared_ptr<const Context>) {
    logging::warn("reconcile failed", {{"name", network->metadata.name.value_or("")},
                                       {"namespace", network->metadata.namespace_.value_or("")},
                                       {"error", error.text()}});
    return Action::backoff();
}

}  // namespace network_operator
