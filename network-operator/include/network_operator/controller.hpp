#pragma once
// The network operator's reconcile: one pass brings a network's objects to their desired state
// and records the outcome as the `Ready` condition.
//
// Flow of a pass (reconcile_apply), strictly one request after another:
//   namespace and name checks -> "reconciling" -> read_oper_hash -> read_oauth2_secret ->
//   check that both values survive an environment override -> claim "<name>-data" looked up and
//   created only when absent ("created pvc") -> Certificate when spec.tls ("applied certificate")
//   -> ConfigMap ("applied configmap") -> Deployment ("applied deployment") -> Service ("applied
//   service") -> Route when spec.route ("applied route") -> status Ready/True "all resources
//   applied" -> "reconciled" -> requeue after 300 s.
// Every object except the claim is written by server-side apply as FIELD_MANAGER with force; the
// claim is never updated and nothing is ever deleted. The first failing step ends the pass; what
// was written before it stays. `reconcile` then writes Ready/False/Error with the error's text,
// ignores whether that write works, and returns the error unchanged; the runtime hands it to
// `error_policy`, which logs one warning and asks for the object's exponential backoff.
//
// Guarantees: no finalizer, no state between passes, `network` and `ctx` are only read. The
// runtime must not run two passes of one object at once; nothing here guards against it.

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "kube/runtime/action.hpp"
#include "network_operator/context.hpp"
#include "network_operator/error.hpp"
#include "network_operator/types.hpp"

namespace network_operator {

template <typename T>
using Result = std::expected<T, Error>;

// The whole pass, status on failure included.
boost::asio::awaitable<Result<kube::runtime::Action>> reconcile(std::shared_ptr<const ErgoNetwork> network,
                                                                std::shared_ptr<const Context> ctx);

// The apply sequence; writes the ready status itself on success.
boost::asio::awaitable<Result<kube::runtime::Action>> reconcile_apply(const ErgoNetwork& network, const Context& ctx);

// Logs the warning "reconcile failed" with the network's name, namespace and the error's text,
// and answers the runtime's per-object exponential backoff.
kube::runtime::Action error_policy(std::shared_ptr<const ErgoNetwork> network, const Error& error,
                                   std::shared_ptr<const Context> ctx);

// One status apply (see status.hpp) to the network's status subresource (namespace "default" when the network
// has none): {"apiVersion", "kind": "ErgoNetwork", "status"} with one Ready condition, the
// generation as observedGeneration and the current UTC time. The network must carry a name.
boost::asio::awaitable<Result<void>> update_status(const kube::Client& client, const ErgoNetwork& network, bool ready,
                                                   const std::string& message);

// The IRC operator password hash: absent without spec.operCredentials (no request) or when the
// Secret holds no "password-hash" under data, then stringData (credentials.hpp). A missing Secret or any failed
// request is Kube. Bytes become text by lossy UTF-8 (U+FFFD for invalid sequences), untrimmed.
boost::asio::awaitable<Result<std::optional<std::string>>> read_oper_hash(const kube::Client& client,
                                                                          const std::string& ns,
                                                                          const ErgoNetwork& network);

// The OAuth2 client secret: as read_oper_hash for spec.oauth2.secretRef and "client-secret",
// looked up under data only.
boost::asio::awaitable<Result<std::optional<std::string>>> read_oauth2_secret(const kube::Client& client,
                                                                              const std::string& ns,
                                                                              const ErgoNetwork& network);

}  // namespace network_operator
