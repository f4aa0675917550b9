#pragma once
// The bouncer operator's reconcile loop: the finalizer road, the apply sequence, the tenant
// database's cleanup, the OAuth2 URL and the Ready status.
//
// Flow of `reconcile`: check the namespace (no namespace: MissingField "metadata.namespace" and
// nothing else happens); run the runtime's finalizer operation with FINALIZER_NAME. A new object
// only gets the finalizer. A live one gets `reconcile_apply`; when that fails, one status write
// "False"/"Error" with the error's text (whose own failure is ignored) and the error is returned
// inside `Finalizer`. An object being deleted gets `reconcile_cleanup`, then the finalizer goes.
//
// `reconcile_apply`, step by step: namespace, name, log "reconciling"; the password (read back
// from "<name>-db", or generated); the tenant URI; one pooled admin connection, held to the end;
// provisioning; then, each applied by server-side apply (FIELD_MANAGER, force) and logged after
// success: the database Secret, the Certificate (only with `spec.tls`), the OAuth2 URL, the
// ConfigMap, its configuration hash, the Deployment, the Service, the Route (only with
// `spec.route`); the Ready status; log "reconciled"; requeue after 300 s. The first failing step
// ends the pass and leaves everything before it in place.
//
// Nothing here logs a secret: passwords, the tenant URI and the OAuth2 URL only go into the
// objects that carry them.

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "context.hpp"
#include "error.hpp"
#include "kube/core/core_v1.hpp"
#include "kube/runtime/action.hpp"
#include "resources/route.hpp"
#include "types.hpp"

namespace bouncer {

template <typename T>
using Task = boost::asio::awaitable<std::expected<T, Error>>;
using kube::runtime::Action;

Task<Action> reconcile(std::shared_ptr<const SojuBouncer> bouncer, std::shared_ptr<const Context> ctx);

// After a failed pass: the object's exponential backoff (1 s doubling to 5 min).
Action error_policy(std::shared_ptr<const SojuBouncer> bouncer, const Error& error, std::shared_ptr<const Context> ctx);

Task<Action> reconcile_apply(const SojuBouncer& bouncer, const Context& ctx);

// Removes the tenant database (Db errors keep the finalizer, so the cleanup runs again); a tenant
// recorded for another namespace is left alone. Waits for the next change afterwards.
Task<Action> reconcile_cleanup(const SojuBouncer& bouncer, const Context& ctx);

// Writes the one Ready condition and the observed generation through the status subresource:
// {"apiVersion", "kind", "status"} and nothing else. The namespace is the object's, or "default".
Task<void> update_status(const kube::Client& client, const SojuBouncer& bouncer, bool ready,
                         std::string_view message);

// The password of "<name>-db" (its string map first, then its bytes read as lossy UTF-8), or a
// new one when the Secret does not exist. Nothing is written here.
Task<std::string> get_or_create_password(const kube::Client& client, const std::string& ns,
                                         const std::string& bouncer_name);

// The password a database Secret holds: "password" of the string map, else of the byte map as
// lossy UTF-8, else MissingField "password key not found in existing db secret".
std::expected<std::string, Error> password_from_secret(const kube::Secret& secret);

// Absent without `spec.auth`; `oauth2Url` unchanged without `secretRef`; otherwise the URL with
// the Secret's "client-id" and "client-secret" as its credentials (see auth_url.hpp).
Task<std::optional<std::string>> resolve_auth_url(const kube::Client& client, const std::string& ns,
                                                  const SojuBouncer& bouncer);

// The Route through a handle for a kind given at run time; logs "applied route".
Task<void> apply_route(const kube::Client& client, const std::string& ns, const std::string& name,
                       const resources::OcpRoute& route);

// The current UTC time as RFC 3339 with microseconds: "2026-01-02T03:04:05.123456Z".
std::string now_rfc3339();

}  // namespace bouncer
