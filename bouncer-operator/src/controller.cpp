/*
 * Carries one bouncer from its spec to a database and a set of cluster objects, or takes the
 * database away again. Control enters at reconcile, passes through the runtime's finalizer
 * operation into run_step, and ends in the apply or the cleanup pass. The password feeds the
 * tenant URI, the provisioning and the Secret; the URI feeds the ConfigMap, whose text is hashed
 * for the Deployment, so these steps can't be reordered freely. No state is kept in memory between
 * passes: a later pass reads the password back from the Secret.
 */
#include "controller.hpp"

#include <chrono>
#include <ctime>

#include "cluster.hpp"
#include "constants.hpp"
#include "db.hpp"
#include "hash.hpp"
#include "log/log.hpp"
#include "pg/pool.hpp"
#include "resources/certificate.hpp"
#include "resources/configmap.hpp"
#include "resources/deployment.hpp"
#include "resources/secret.hpp"
#include "resources/service.hpp"
#include "auth_url.hpp"
#include "text.hpp"

namespace bouncer {

namespace {

Error missing(std::string text) { return Error::missing_field(std::move(text)); }

}  // namespace

std::string now_rfc3339() {
    auto now = std::chrono::system_clock::now();
    // Rounding down to whole seconds leaves a remainder from 0 to 999999 microseconds; 42 of them
    // print as ".000042".
    auto secs = std::chrono::floor<std::chrono::seconds>(now);
    auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now - secs).count();
    std::time_t t = std::chrono::system_clock::to_time_t(secs);
    std::tm tm{};
    // Filling a local tm avoids the static buffer that gmtime shares between threads.
    gmtime_r(&t, &tm);
    char buf[96];
    // tm_year counts from 1900 and tm_mon from 0, so 126 and 0 print as "2026-01".
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%06ldZ", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<long>(micros));
    return buf;
}

Task<void> update_status(const kube::Client& client, const SojuBouncer& bouncer, bool ready,
                         std::string_view message) {
    const std::string ns = bouncer.metadata.namespace_.value_or("default");
    // run_step also comes here after reconcile_apply has refused an object without a name, so both
    // fields need a fallback instead of a plain dereference.
    const std::string name = bouncer.metadata.name.value_or("");
    SojuBouncerStatus status;
    status.conditions = {Condition{
        std::string(CONDITION_READY),
        std::string(ready ? STATUS_TRUE : STATUS_FALSE),
        std::string(ready ? REASON_RECONCILED : REASON_ERROR),
        std::string(message),
        now_rfc3339(),
    }};
    // This is the generation of the object the pass worked on, so a reader can compare it with the
    // current one and see whether the status covers the latest spec.
    status.observed_generation = bouncer.metadata.generation;
    nlohmann::json document = {
        {"apiVersion", API_VERSION},
        {"kind", KIND},
        {"status", status},
    };
    co_return co_await cluster::apply_status(client, ns, name, document);
}

Task<std::string> get_or_create_password(const kube::Client& client, const std::string& ns,
                                         const std::string& bouncer_name) {
    // The Secret built by build_db_secret must have this same name; otherwise the next pass would
    // not find it and would generate a different password.
    const std::string secret_name = bouncer_name + "-db";
    auto secret = co_await cluster::find_secret(client, ns, secret_name);
    if (!secret) co_return std::unexpected(std::move(secret.error()));
    if (!*secret) co_return db::generate_password();
    // An existing Secret without the key ends in an error and is never answered with a new
    // password, which would not match the one already in use.
    co_return password_from_secret(**secret);
}

// The API server returns Secret values in the byte map, so that is the usual source for a Secret
// read from the cluster. An empty value still counts as found.
std::expected<std::string, Error> password_from_secret(const kube::Secret& s) {
    if (s.string_data)
        if (auto it = s.string_data->find(std::string(PASSWORD_KEY)); it != s.string_data->end()) return it->second;
    if (s.data)
        if (auto it = s.data->find(std::string(PASSWORD_KEY)); it != s.data->end()) return utf8_lossy(it->second);
    return std::unexpected(missing("password key not found in existing db secret"));
}

Task<std::optional<std::string>> resolve_auth_url(const kube::Client& client, const std::string& ns,
                                                  const SojuBouncer& bouncer) {
    if (!bouncer.spec.auth) co_return std::optional<std::string>{};
    const AuthSpec& auth = *bouncer.spec.auth;
    if (!auth.secret_ref) co_return std::optional<std::string>(auth.oauth2_url);
    // The Secret is read before the URL is parsed: a missing Secret is what the user sees first.
    auto secret = co_await cluster::get_secret(client, ns, *auth.secret_ref);
    if (!secret) co_return std::unexpected(std::move(secret.error()));
    if (!secret->data) co_return std::unexpected(missing("secret " + *auth.secret_ref + " has no data"));
    // A key that is absent gives an empty credential; only a Secret without any data map is
    // refused above.
    auto value = [&](std::string_view key) {
        auto it = secret->data->find(std::string(key));
        return it == secret->data->end() ? std::string() : utf8_lossy(it->second);
    };
    auto url = url_with_credentials(auth.oauth2_url, value(CLIENT_ID_KEY), value(CLIENT_SECRET_KEY));
    // A malformed URL is reported as the same kind of error as a missing field, with the text from
    // url_with_credentials.
    if (!url) co_return std::unexpected(missing(std::move(url.error())));
    co_return std::optional<std::string>(std::move(*url));
}

Task<void> apply_route(const kube::Client& client, const std::string& ns, const std::string& name,
                       const resources::OcpRoute& route) {
    // nlohmann::json writes members in key order, which for these four is the order they were
    // inserted in.
    const nlohmann::json body(resources::route_body(route));
    auto applied = co_await cluster::apply_dynamic(client, resources::route_resource(), ns, name, body);
    if (!applied) co_return std::unexpected(std::move(applied.error()));
    logging::info("applied route", {{"name", name}});
    co_return std::expected<void, Error>{};
}

Task<Action> reconcile_apply(const SojuBouncer& bouncer, const Context& ctx) {
    if (!bouncer.metadata.namespace_) co_return std::unexpected(missing("metadata.namespace"));
    if (!bouncer.metadata.name) co_return std::unexpected(missing("metadata.name"));
    // These references point into the bouncer, which run_step keeps alive through its shared
    // pointer across every await below.
    const std::string& ns = *bouncer.metadata.namespace_;
    const std::string& name = *bouncer.metadata.name;
    logging::info("reconciling", {{"name", name}, {"namespace", ns}});

    // The password comes first because the URI, the provisioning and the Secret must all carry the
    // same value.
    auto password = co_await get_or_create_password(ctx.client, ns, name);
    if (!password) co_return std::unexpected(std::move(password.error()));
    const std::string tenant_uri = db::build_tenant_uri(ctx.db_host, ctx.db_port, name, *password);

    // Held until the pass ends, by success or failure.
    auto db_client = co_await ctx.db_pool->acquire();
    if (!db_client) co_return std::unexpected(Error::db(db_client.error().text()));
    // Provisioning precedes the cluster objects, so on a first pass the database is there before a
    // pod can start and connect to it.
    auto provisioned = co_await db::provision_tenant_db(**db_client, name, ns, *password);
    if (!provisioned) co_return std::unexpected(Error::db(std::move(provisioned.error().text)));

    auto secret = resources::build_db_secret(bouncer, tenant_uri, *password, ctx.settings);
    // Until this write succeeds, a newly generated password is stored in no Secret. If it fails,
    // the next pass generates another one and hands that to provisioning.
    if (auto r = co_await cluster::apply(ctx.client, ns, *secret.metadata.name, secret); !r)
        co_return std::unexpected(std::move(r.error()));
    logging::info("applied db secret", {{"name", name}});

    // Without spec.tls the step is skipped, and a Certificate applied by an earlier pass stays as
    // it is.
    if (bouncer.spec.tls) {
        auto certificate = resources::build_certificate(bouncer);
        if (auto r = co_await cluster::apply(ctx.client, ns, *certificate.metadata.name, certificate); !r)
            co_return std::unexpected(std::move(r.error()));
        logging::info("applied certificate", {{"name", name}});
    }

    // Resolved only now because the ConfigMap is its one user. A missing credentials Secret
    // therefore ends the pass after the database Secret and Certificate, but before any
    // configuration is written.
    auto auth_url = co_await resolve_auth_url(ctx.client, ns, bouncer);
    if (!auth_url) co_return std::unexpected(std::move(auth_url.error()));

    auto configmap = resources::build_configmap(bouncer, tenant_uri, *auth_url, ctx.settings);
    if (auto r = co_await cluster::apply(ctx.client, ns, *configmap.metadata.name, configmap); !r)
        co_return std::unexpected(std::move(r.error()));
    logging::info("applied configmap", {{"name", name}});

    std::string config_data;
    if (configmap.data)
        if (auto it = configmap.data->find(std::string(CONFIG_KEY)); it != configmap.data->end())
            config_data = it->second;
    // The hash covers the text just applied. Kubernetes does not restart pods when a ConfigMap
    // changes, but a new hash in the pod template starts a rollout. The ConfigMap goes first so
    // that the new pods find the matching text.
    const std::string hash = config_hash(config_data);

    auto deployment = resources::build_deployment(bouncer, hash, ctx.settings);
    if (auto r = co_await cluster::apply(ctx.client, ns, name, deployment); !r)
        co_return std::unexpected(std::move(r.error()));
    logging::info("applied deployment", {{"name", name}});

    auto service = resources::build_service(bouncer);
    if (auto r = co_await cluster::apply(ctx.client, ns, name, service); !r)
        co_return std::unexpected(std::move(r.error()));
    logging::info("applied service", {{"name", name}});

    if (bouncer.spec.route) {
        if (auto r = co_await apply_route(ctx.client, ns, name, resources::build_route(bouncer)); !r)
            co_return std::unexpected(std::move(r.error()));
    }

    // Written last, so "True" means that every step above succeeded in this pass. If this write
    // fails, the pass counts as failed and run_step tries to write "False".
    if (auto r = co_await update_status(ctx.client, bouncer, true, MESSAGE_APPLIED); !r)
        co_return std::unexpected(std::move(r.error()));
    logging::info("reconciled", {{"name", name}});
    co_return Action::requeue(REQUEUE_AFTER);
}

// Handles only the database and touches no cluster object.
Task<Action> reconcile_cleanup(const SojuBouncer& bouncer, const Context& ctx) {
    if (!bouncer.metadata.name) co_return std::unexpected(missing("metadata.name"));
    const std::string& name = *bouncer.metadata.name;
    logging::info("cleaning up", {{"name", name}});
    auto db_client = co_await ctx.db_pool->acquire();
    if (!db_client) co_return std::unexpected(Error::db(db_client.error().text()));
    // Without a namespace no ownership record can match, so nothing recorded is dropped.
    auto gone = co_await db::deprovision_tenant_db(**db_client, name, bouncer.metadata.namespace_.value_or(""));
    if (!gone) co_return std::unexpected(Error::db(std::move(gone.error().text)));
    // Both outcomes are successes, so the finalizer is released even when the database stays with
    // the other namespace.
    if (*gone == db::Deprovisioned::belongs_elsewhere)
        logging::info("left tenant database of another namespace", {{"name", name}});
    else
        logging::info("deprovisioned tenant database", {{"name", name}});
    co_return Action::await_change();
}

// The arguments are ignored: a missing field is retried on the same schedule as a database
// failure.
Action error_policy(std::shared_ptr<const SojuBouncer>, const Error&, std::shared_ptr<const Context>) {
    return Action::backoff();
}

}  // namespace bouncer

namespace bouncer {

namespace {

// Taking the shared pointers by value keeps the object and context alive while the passes use
// plain references to them. A failed cleanup returns directly, without a status write.
Task<Action> run_step(bool cleanup, std::shared_ptr<const SojuBouncer> object, std::shared_ptr<const Context> ctx) {
    if (cleanup) co_return co_await reconcile_cleanup(*object, *ctx);
    auto applied = co_await reconcile_apply(*object, *ctx);
    if (applied) co_return *applied;
    // The failure is shown on the object; a failed write of it changes nothing about the pass.
    const std::string text = applied.error().text();
    (void)co_await update_status(ctx->client, *object, false, text);
    co_return std::unexpected(std::move(applied.error()));
}

}  // namespace

Task<Action> reconcile(std::shared_ptr<const SojuBouncer> bouncer, std::shared_ptr<const Context> ctx) {
    if (!bouncer->metadata.namespace_) co_return std::unexpected(Error::missing_field("metadata.namespace"));
    const std::string ns = *bouncer->metadata.namespace_;
    // The patch callback refers to this copy and to ns, so both must stay in this coroutine until
    // the finalizer operation has finished.
    const kube::Client client = ctx->client;

    auto patch = [&client, &ns](std::string name, nlohmann::json document) {
        return cluster::patch_bouncer(client, ns, std::move(name), std::move(document));
    };
    // This calls a separate coroutine instead of being one: run_step gets its own copy of ctx and
    // does not depend on the lambda's captures.
    auto step = [ctx](kube::runtime::FinalizerEvent<SojuBouncer> event) {
        return run_step(event.kind == kube::runtime::FinalizerEvent<SojuBouncer>::Kind::cleanup, event.object, ctx);
    };
    std::string finalizer_name(FINALIZER_NAME);
    auto outcome = co_await kube::runtime::finalizer<Error, kube::Error>(patch, std::move(finalizer_name), bouncer, step);
    // Failures of the finalizer patch and of the step both come out here and get the same wrapper.
    if (!outcome) co_return std::unexpected(Error::finalizer(std::move(outcome.error())));
    co_return *outcome;
}

}  // namespace bouncer
